/*
 * Runs the qpdf command-line tool through the shell and turns its text and JSON into plain values
 * for tests to compare. inspect_pdf probes for the tool, then runs it twice on the file, for the
 * validity check and for the object dump, and follows references in that dump from the trailer to
 * the title, layers and pages. A missing tool or unparsable output is recorded as a test failure,
 * and the facts gathered so far are returned.
 */
#pragma once
// What qpdf says of a PDF file: whether `qpdf --check` accepts it, and per page the media box
// and the image size; plus the document title and the optional-content layer names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvy::capture_test {

struct CommandOutput {
    int status = -1;
    std::string out;
};

inline CommandOutput run_program(const std::string& command) {
    CommandOutput result;
    // The shell merges stderr into stdout, so qpdf's complaints land in `out` too.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"),
                                               &::pclose);
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        result.out.append(buffer.data(), n);
    // release() gives up ownership first, so the pipe is closed once and its exit status can be
    // read.
    const int status = ::pclose(pipe.release());
    // A program ended by a signal has no exit code and counts as -1, as when the pipe never
    // opened.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

struct PdfPageFacts {
    double width_pt = 0;
    double height_pt = 0;
    int image_width = 0;
    int image_height = 0;
};

struct PdfFacts {
    bool check_passed = false;
    std::string check_output;
    std::string title;
    std::vector<std::string> layers;
    std::vector<PdfPageFacts> pages;
};

// Fails the test, naming the program, when qpdf is not installed.
inline PdfFacts inspect_pdf(const std::filesystem::path& file) {
    PdfFacts facts;
    if (run_program("command -v qpdf").status != 0) {
        ADD_FAILURE() << "qpdf is not installed (Debian package qpdf)";
        return facts;
    }
    const auto check = run_program("qpdf --check '" + file.string() + "'");
    facts.check_passed = check.status == 0;
    facts.check_output = check.out;
    const auto dump = run_program("qpdf --json '" + file.string() + "'");
    const auto json = nlohmann::json::parse(dump.out, nullptr, false);
    if (json.is_discarded()) {
        ADD_FAILURE() << "qpdf --json gave no JSON: " << dump.out;
        return facts;
    }
    // Element 1 of the "qpdf" array maps keys such as "obj:5 0 R" to objects.
    const auto& objects = json["qpdf"][1];
    auto object = [&](const nlohmann::json& ref) {
        return objects["obj:" + ref.get<std::string>()]["value"];
    };
    const auto info = object(objects["trailer"]["value"]["/Info"]);
    // Text strings carry a "u:" prefix: "u:Scanned Document" gives "Scanned Document".
    if (info.contains("/Title")) facts.title = info["/Title"].get<std::string>().substr(2);
    const auto catalog = object(objects["trailer"]["value"]["/Root"]);
    for (const auto& ref : catalog["/OCProperties"]["/OCGs"]) {
        facts.layers.push_back(object(ref)["/Name"].get<std::string>().substr(2));
    }
    for (const auto& page : json["pages"]) {
        PdfPageFacts p;
        const auto box = object(page["object"])["/MediaBox"];
        p.width_pt = box[2].get<double>();
        p.height_pt = box[3].get<double>();
        // Only the first image counts; a page without one keeps 0 x 0.
        if (!page["images"].empty()) {
            p.image_width = page["images"][0]["width"];
            p.image_height = page["images"][0]["height"];
        }
        facts.pages.push_back(p);
    }
    return facts;
}

}  // namespace quorvy::capture_test
