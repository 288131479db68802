// The scanner thread over the scripted backend: errors, several pages, file names, the time
// limit, and the scanner commands with their settings and uploads.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <future>

#include "capture/image_decode.h"
#include "capture/pdf_writer.h"
#include "capture/scanner_service.h"
#include "capture_support.h"
#include "pdf_inspect.h"
#include "platform/scanner/fake_scanner.h"
#include "utils/clock.h"

namespace quorvy::capture_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::FakeScannerBackend;
using platform::FakeScannerScript;

// A binary PPM page of `width` x `height` pixels of one colour.
std::string ppm(int width, int height, unsigned char shade = 200) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // Three bytes per pixel, all equal, so the page is a flat grey that compresses to very little:
    // ppm(2, 2) carries 12 bytes of 200.
    out.append(static_cast<std::size_t>(width * height * 3), static_cast<char>(shade));
    return out;
}

// A little-endian TIFF header that claims 4294967295 x 2147483648 grey pixels in one strip:
// libtiff opens it, and holding its pixels is more than a vector can, so the decoder throws.
std::string tiff_too_large_to_hold() {
    // The length is given because the signature ends in a zero byte, where a plain C string would
    // stop.
    std::string out("II*\0", 4);
    const auto put = [&out](std::uint32_t value, int bytes) {
        // Writes the low byte first: put(8, 4) appends 08 00 00 00.
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    };
    // The directory starts at offset 8, right behind this header.
    put(8, 4);
    // Each row is a tag, a field type (3 for 16 bits, 4 for 32) and a value, in the ascending tag
    // order that TIFF asks for.
    const std::uint32_t entries[][3] = {{256, 4, 0xFFFFFFFFu}, {257, 4, 0x80000000u}, {258, 3, 8},
                                        {259, 3, 1},           {262, 3, 1},           {273, 4, 200},
                                        {277, 3, 1},           {278, 4, 0xFFFFFFFFu}, {279, 4, 1}};
    put(std::size(entries), 2);
    for (const auto& [tag, type, value] : entries) {
        put(tag, 2);
        put(type, 2);
        // Every field holds one value. A 16-bit value may be written as four bytes, since
        // little-endian order puts it in the first two.
        put(1, 4);
        put(value, 4);
    }
    // No further directory follows.
    put(0, 4);
    // The strip is declared at offset 200 with a length of 1, so 201 bytes are just enough to hold
    // it.
    out.resize(201, '\x7f');
    return out;
}

// A binary PPM page of `width` x `height` pixels that Flate cannot shrink.
std::string noise_ppm(int width, int height, unsigned seed) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // A xorshift generator: a state of zero would yield nothing but zeros, so the added 1 lets
    // seed 0 start from 1. The same seed gives the same page, and different seeds give different
    // ones.
    std::uint32_t x = seed * 2654435761u + 1;
    for (int i = 0; i < width * height * 3; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out.push_back(static_cast<char>(x));
    }
    return out;
}

// The pages are the sheets of one feed, in order. With an empty list the device delivers nothing,
// unless the test sets a page maker, an error or a hang on the script.
FakeScannerScript one_device(std::vector<std::string> pages) {
    FakeScannerScript script;
    script.devices = {{"fake:0", "Fake Flatbed", "flatbed scanner"}};
    script.pages = std::move(pages);
    return script;
}

class ScannerThreadTest : public ::testing::Test {
  protected:
    // May be called several times in one test: emplace destroys the earlier service before the new
    // one moves in. The test shares the backend with the service, so it can read the recorded
    // calls or release a hang.
    void start(FakeScannerScript script, capture::ScannerOptions options = {}) {
        backend = std::make_shared<FakeScannerBackend>(std::move(script));
        auto started = capture::start_scanner_service(backend, options);
        ASSERT_TRUE(started) << started.error();
        service.emplace(std::move(*started));
    }
    Result<capture::ScannedDocument, std::string> scan(capture::ScanSettings settings = {},
                                                       std::string id = "fake:0") {
        return service->scan_document(id, settings, out);
    }
    std::size_t files_in_out() const {
        // A scan that fails early may not have created the folder; that counts as no files.
        if (!fs::exists(out)) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(out), fs::directory_iterator()));
    }

    // The order of the members matters: `out` is built from `dir`, and on destruction the service
    // goes first, while the folder it writes to still exists.
    TempDir dir;
    fs::path out = dir.path() / "scans";
    std::shared_ptr<FakeScannerBackend> backend;
    std::optional<capture::ScannerService> service;
};

TEST_F(ScannerThreadTest, EveryPageOfAFeedIsKeptInOrderInOnePdf) {
    // Three different sizes, so a swapped or lost page shows in the measurements below.
    start(one_device({ppm(300, 600), ppm(600, 300), ppm(150, 150)}));
    auto document = scan({300, "color", "a4"});
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->page_count, 3u);
    EXPECT_EQ(document->file_size, fs::file_size(document->file_path));
    EXPECT_EQ(fs::path(document->file_path).parent_path(), out);
    const auto facts = inspect_pdf(document->file_path);
    EXPECT_TRUE(facts.check_passed) << facts.check_output;
    EXPECT_EQ(facts.title, "Scanned Document");
    EXPECT_EQ(facts.layers, std::vector<std::string>{"Layer 1"});
    ASSERT_EQ(facts.pages.size(), 3u);
    // 300 pixels at 300 dpi are one inch, or 72 pt; 600 pixels give 144 pt and 150 give 36 pt.
    EXPECT_NEAR(facts.pages[0].width_pt, 72.0, 0.01);
    EXPECT_NEAR(facts.pages[0].height_pt, 144.0, 0.01);
    EXPECT_EQ(facts.pages[1].image_width, 600);
    EXPECT_NEAR(facts.pages[1].width_pt, 144.0, 0.01);
    EXPECT_NEAR(facts.pages[2].width_pt, 36.0, 0.01);
    // One open and one acquire serve the whole feed, and "a4" reaches the device as 210 x 297 mm.
    EXPECT_EQ(
        backend->calls(),
        (std::vector<std::string>{"init", "open fake:0", "settings 300 color 210x297", "acquire"}));
}

TEST_F(ScannerThreadTest, FailuresAnswerTheirTextAndLeaveNoFile) {
    struct Case {
        std::vector<std::string> pages;
        std::optional<std::string> acquire_error;
        std::string expected;
    };
    // In the second case the first page is good: an empty page later in the feed fails the whole
    // scan, and the pages before it are not saved.
    const std::vector<Case> cases = {
        {{}, std::nullopt, "No image data received from scanner"},
        {{ppm(2, 2), ""}, std::nullopt, "Scanner returned empty image data"},
        {{"not an image at all"},
         std::nullopt,
         "Failed to decode scanned image: unknown image type"},
        {{},
         std::string("Error during device I/O (status 9)"),
         "Scan failed: Error during device I/O (status 9)"},
    };
    for (const auto& c : cases) {
        auto script = one_device(c.pages);
        script.acquire_error = c.acquire_error;
        start(script);
        auto document = scan();
        ASSERT_FALSE(document) << c.expected;
        EXPECT_EQ(document.error(), c.expected);
        EXPECT_EQ(files_in_out(), 0u) << c.expected;
    }
    start(one_device({ppm(2, 2)}));
    EXPECT_EQ(scan({}, "nope").error(),
              "Failed to connect to scanner 'nope': Invalid argument (status 4)");
    // A resolution of 0 is refused before the device is touched.
    EXPECT_EQ(scan({0, "color", "letter"}).error(), "Invalid scan resolution: 0");
    // Only the scan of "nope" got as far as opening a device; the one at 0 dpi left no trace in
    // the calls.
    EXPECT_EQ(backend->calls(), (std::vector<std::string>{"init", "open nope"}));
    // A file where the scans folder belongs.
    write_file(out, "in the way");
    // rfind with position 0 compares only the start of the text, because the rest comes from the
    // system.
    EXPECT_EQ(scan().error().rfind("Failed to create scans directory: ", 0), 0u);
}

// A long feed of large pages: each page is in the document, and released, before the next is
// read, so what the scan holds at once stays near one page however many sheets come.
TEST_F(ScannerThreadTest, AFeedIsTakenPageByPageWithItsMemoryBoundedByOnePage) {
    constexpr std::size_t kPages = 40;
    const std::string page = ppm(1000, 1000, 90);  // 3 MB of pixels, encoded and decoded alike
    std::vector<std::string> steps;
    std::vector<capture::ScanProgress> reports;
    auto script = one_device({});
    // The pages are made on request, not held in the script, so the script's own memory stays out
    // of the picture and each read can be noted.
    script.made_pages = kPages;
    script.make_page = [&](std::size_t index) {
        steps.push_back("read " + std::to_string(index + 1));
        return page;
    };
    capture::ScannerOptions options;
    // Both callbacks write to the same list, so it shows how reads and stores interleave. scan()
    // returns only after the reply, and the lists are not read before that.
    options.on_page = [&](const capture::ScanProgress& progress) {
        steps.push_back("stored " + std::to_string(progress.pages));
        reports.push_back(progress);
    };
    start(script, options);
    auto document = scan({300, "color", "a4"});
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->page_count, kPages);

    ASSERT_EQ(steps.size(), 2 * kPages);
    // Strict alternation is the point: "read 2" ahead of "stored 1" would mean two pages held at
    // once.
    for (std::size_t i = 0; i < kPages; ++i) {
        EXPECT_EQ(steps[2 * i], "read " + std::to_string(i + 1));
        EXPECT_EQ(steps[2 * i + 1], "stored " + std::to_string(i + 1));
    }
    ASSERT_EQ(reports.size(), kPages);
    for (const auto& report : reports) {
        // The document so far, plus the page in hand encoded and decoded.
        EXPECT_LE(report.peak_bytes, report.document_bytes + 2 * page.size() + 64 * 1024)
            << "after page " << report.pages;
    }
    // Three pages are about 9 MB, while the whole feed is about 120 MB of pixels. The flat colour
    // keeps the document itself small, so the bound would break if pages piled up.
    EXPECT_LT(reports.back().peak_bytes, 3 * page.size());
    const auto facts = inspect_pdf(document->file_path);
    EXPECT_TRUE(facts.check_passed) << facts.check_output;
    ASSERT_EQ(facts.pages.size(), kPages);
    EXPECT_EQ(facts.pages.back().image_width, 1000);
}

// What a page's decoding or the page hook throws is that scan's answer; the thread lives on.
TEST_F(ScannerThreadTest, AThrowingPageIsAnsweredAsAnErrorAndTheThreadServesOn) {
    // The bad page stands between two good ones, so the error also has to discard a page that was
    // already stored.
    start(one_device({ppm(4, 4), tiff_too_large_to_hold(), ppm(4, 4)}));
    // The second half is the standard library's own exception text, passed on unchanged behind the
    // decoder's prefix.
    EXPECT_EQ(scan().error(),
              "Failed to decode scanned image: cannot create std::vector larger than max_size()");
    EXPECT_EQ(files_in_out(), 0u);

    capture::ScannerOptions options;
    // The hook is called once a page is in the document, so this error has the prefix of the scan
    // and not that of decoding.
    options.on_page = [](const capture::ScanProgress&) { throw std::runtime_error("hook broke"); };
    start(one_device({ppm(4, 4)}), options);
    EXPECT_EQ(scan().error(), "Scan failed: hook broke");
    EXPECT_EQ(files_in_out(), 0u);
    // The same service answers after the exception, so its thread has survived.
    EXPECT_EQ(service->list_devices()->size(), 1u);
}

TEST_F(ScannerThreadTest, ALimitEndsTheFeedWithItsErrorAndLeavesNoFile) {
    struct Case {
        capture::ScanLimits limits;
        std::string expected;
        // Counts the page that broke the limit too: only by reading a fourth page does the scan
        // learn that there are more than three.
        std::size_t pages_read;
    };
    const std::vector<Case> cases = {
        {{3, std::size_t{1} << 30}, "Scan stopped: more than 3 pages", 4},
        // Noise hardly compresses: the second page of 1.5 MB passes 2 MB.
        {{500, std::size_t{2} << 20}, "Scan stopped: the document passed 2 MB", 2},
    };
    for (const auto& c : cases) {
        std::size_t read = 0;
        auto script = one_device({});
        // Ten pages are more than either case reads, so the feed cannot run dry first. The limit
        // not under test is set out of reach: 1 GB in the first case, 500 pages in the second.
        script.made_pages = 10;
        script.make_page = [&](std::size_t index) {
            ++read;
            // A page is 700 x 700 x 3 = 1,470,000 bytes. One fits under 2,097,152 and two do not.
            // The index as seed keeps the pages different.
            return noise_ppm(700, 700, static_cast<unsigned>(index));
        };
        capture::ScannerOptions options;
        options.limits = c.limits;
        start(script, options);
        EXPECT_EQ(scan().error(), c.expected);
        EXPECT_EQ(read, c.pages_read) << c.expected;
        EXPECT_EQ(files_in_out(), 0u) << c.expected;
    }
}

// Starting the service succeeds even when the backend cannot be initialised. The failure is kept
// and given to each request, with a fixed text that leaves out the backend's detail.
TEST_F(ScannerThreadTest, AnInitialisationFailureAnswersEveryRequest) {
    auto script = one_device({ppm(2, 2)});
    script.init_error = "Out of memory (status 10)";
    start(script);
    EXPECT_EQ(service->list_devices().error(), "SANE initialization failed");
    EXPECT_EQ(scan().error(), "SANE initialization failed");
    // One "init" for two requests: initialisation is not tried again.
    EXPECT_EQ(backend->calls(), std::vector<std::string>{"init"});
}

TEST_F(ScannerThreadTest, ScansInTheSameSecondGetTheirOwnFiles) {
    capture::ScannerOptions options;
    // The clock stands still, so all three scans get the same time stamp and the names have to be
    // told apart by a suffix.
    options.clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
    start(one_device({ppm(4, 4)}), options);
    auto first = scan();
    auto second = scan();
    auto third = scan();
    ASSERT_TRUE(first && second && third);
    const std::string stem = fs::path(first->file_path).stem().string();
    EXPECT_EQ(stem.rfind("Scan_", 0), 0u);
    // The stamp depends on the current time, so only its length is checked against a sample name.
    // The first file has no suffix and the second starts at _1.
    EXPECT_EQ(stem.size(), std::string("Scan_20260101_120000").size());
    EXPECT_EQ(second->file_name, stem + "_1.pdf");
    EXPECT_EQ(third->file_name, stem + "_2.pdf");
    EXPECT_EQ(files_in_out(), 3u);
}

// A device that does not heed the cancel keeps the scanner thread, but not its callers.
TEST_F(ScannerThreadTest, ACallerStopsWaitingForADeviceThatIgnoresTheCancel) {
    auto script = one_device({});
    script.hang = true;
    script.ignores_cancel = true;
    // The caller waits for the time limit plus the reply margin: 100 ms + 200 ms gives the 0.3 s
    // in the message.
    auto options = time_limit(std::chrono::milliseconds(100));
    options.reply_margin = std::chrono::milliseconds(200);
    start(script, options);
    EXPECT_EQ(scan().error(), "Scanner did not respond within 0.3 s");
    // The scanner thread is still held inside the device; this lets it go on and end.
    backend->release_hang();
}

TEST_F(ScannerThreadTest, AHungDeviceIsCancelledAtTheTimeLimit) {
    auto script = one_device({});
    script.hang = true;
    // This device heeds the cancel, so the answer comes from the scanner thread itself and names
    // the limit alone, 0.2 s, without the margin.
    start(script, time_limit(std::chrono::milliseconds(200)));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(scan().error(), "Scan timed out after 0.2 s");
    // A generous bound for slow machines; it only has to tell a cancelled scan from a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    // The thread serves the next request as usual.
    EXPECT_EQ(service->list_devices()->size(), 1u);
}

TEST_F(ScannerThreadTest, TheProgramsStopCancelsAScanAndEndsTheThread) {
    auto script = one_device({});
    script.hang = true;
    std::stop_source program;
    capture::ScannerOptions options;
    options.stop = program.get_token();
    start(script, options);
    // scan() blocks its caller, so it runs on another thread while this one asks for the stop.
    auto scanning = std::async(std::launch::async, [&] { return scan(); });
    // Without this wait the stop could come before the scan has reached the device, and the
    // cancelling of a running scan would go untested.
    backend->wait_for_acquires(1);
    program.request_stop();
    EXPECT_EQ(scanning.get().error(), "Scan cancelled");
    // The caller gets its answer before the thread has finished, so the backend's shutdown is
    // polled for.
    EXPECT_TRUE(eventually([&] {
        const auto calls = backend->calls();
        return !calls.empty() && calls.back() == "shutdown";
    }));
}

TEST(ScanSettingsMapping, IntentAndPaperArea) {
    using platform::ScanIntent;
    EXPECT_EQ(capture::scan_intent("color"), ScanIntent::Color);
    EXPECT_EQ(capture::scan_intent("grayscale"), ScanIntent::Grayscale);
    // Names are matched by exact case, and an unknown one falls back to colour.
    EXPECT_EQ(capture::scan_intent("Grayscale"), ScanIntent::Color);
    EXPECT_EQ(capture::scan_intent("bw"), ScanIntent::Text);
    EXPECT_EQ(capture::scan_intent("blackwhite"), ScanIntent::Text);
    EXPECT_EQ(capture::paper_area("letter"), (platform::ScanArea{215.9, 279.4}));
    EXPECT_EQ(capture::paper_area("legal"), (platform::ScanArea{215.9, 355.6}));
    // Also matched by exact case: "a4" is a known paper, while "A4" gives no area at all.
    EXPECT_EQ(capture::paper_area("A4"), std::nullopt);
    // The page is the scanned area at the requested resolution.
    EXPECT_NEAR(capture::page_length_pt(2550, 300), 612.0, 0.001);
    EXPECT_NEAR(capture::page_length_pt(3300, 300), 792.0, 0.001);
    // The same pixels at half the resolution cover twice the length: 2550 / 150 is 17 inches, or
    // 1224 pt.
    EXPECT_NEAR(capture::page_length_pt(2550, 150), 1224.0, 0.001);
}

TEST(ImageDecoding, TiffGreyAndGarbage) {
    TempDir dir;
    const auto path = dir.path() / "page.tif";
    {
        TIFF* tiff = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tiff, nullptr);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 2);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        // Zero is black, so the samples keep their values when decoded; the opposite setting would
        // invert them.
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        unsigned char row[2] = {10, 250};
        TIFFWriteScanline(tiff, row, 0, 0);
        // Closing writes the directory to disk; the file cannot be decoded before that.
        TIFFClose(tiff);
    }
    auto image = capture::decode_rgb_image(read_file(path));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 2u);
    // Each grey sample is repeated for red, green and blue, so two pixels become six bytes.
    EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{10, 10, 10, 250, 250, 250}));
    auto grey = capture::decode_rgb_image("P5\n1 1\n255\n\x40");
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->pixels, (std::vector<std::uint8_t>{0x40, 0x40, 0x40}));
    EXPECT_FALSE(capture::decode_rgb_image("II*\0garbage"));
}

// ---- the commands ----

class ScannerCommands : public CaptureTest {
  protected:
    void start(FakeScannerScript script) {
        backend = std::make_shared<FakeScannerBackend>(std::move(script));
        // The limit is short because one test lets a scan run into it; 300 ms is the "0.3 s" in
        // its message.
        auto started =
            capture::start_scanner_service(backend, time_limit(std::chrono::milliseconds(300)));
        ASSERT_TRUE(started);
        // The commands reach the service through this slot. A test that never calls start() finds
        // it empty.
        state->scanner_service->service = std::move(*started);
    }
    fs::path scans() const { return state->paths.data_dir / "scans"; }

    std::shared_ptr<FakeScannerBackend> backend;
};

TEST_F(ScannerCommands, SettingsDefaultsStorageAndStoredTexts) {
    // Nothing is stored yet, so these are the defaults. Comparing the dumped text pins the order
    // of the keys as well.
    EXPECT_EQ(run("scanner_get_settings")->dump(),
              R"({"dpi":300,"colorMode":"color","paperSize":"letter"})");
    ASSERT_TRUE(run("scanner_save_settings", {{"settingsData", {{"dpi", 600}}}}));
    // Fields left out of the request are stored with their defaults, not skipped.
    EXPECT_EQ(state->db->get_setting("scanner_dpi")->value(), "600");
    EXPECT_EQ(state->db->get_setting("scanner_color_mode")->value(), "color");
    EXPECT_EQ(state->db->get_setting("scanner_paper_size")->value(), "letter");

    // A negative number, a fraction and a number sent as text are all refused; nothing is rounded
    // or converted.
    for (const json& bad : {json(-5), json(1.5), json("300")}) {
        auto refused = run("scanner_save_settings", {{"settingsData", {{"dpi", bad}}}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().rfind(
                      "invalid args `settingsData` for command `scanner_save_settings`: ", 0),
                  0u);
    }
    // An explicit null is not the same as a missing field: it is refused, while a missing one
    // takes its default.
    EXPECT_EQ(
        run("scanner_save_settings", {{"settingsData", {{"colorMode", nullptr}}}}).error(),
        "invalid args `settingsData` for command `scanner_save_settings`: invalid type: null, "
        "expected a string");
    // None of the refused requests has touched the stored value.
    EXPECT_EQ(state->db->get_setting("scanner_dpi")->value(), "600");

    // Reading is more lenient than saving. "3a" and the empty text fall back to 300, as does a
    // number too long for 64 bits. Whole numbers are cut to 32 unsigned bits: -1 becomes
    // 4294967295, and 4294967296, which is 2^32, becomes 0.
    const std::vector<std::pair<std::string, std::uint32_t>> stored = {
        {"+150", 150},
        {" 300", 300},
        {"3a", 300},
        {"-1", 4294967295u},
        {"4294967296", 0},
        {"", 300},
        {"99999999999999999999", 300}};
    for (const auto& [text, dpi] : stored) {
        ASSERT_TRUE(state->db->set_setting("scanner_dpi", text));
        EXPECT_EQ((*run("scanner_get_settings"))["dpi"], dpi) << text;
    }
}

TEST_F(ScannerCommands, WithoutAServiceListAndScanSaySo) {
    EXPECT_EQ(run("scanner_list_devices").error(), "Scanner service not available");
    EXPECT_EQ(run("scanner_scan_document",
                  {{"request", {{"deviceId", "x"}, {"settings", json::object()}}}})
                  .error(),
              "Scanner service not available");
    // The arguments are checked before the service, so a missing field is reported even when no
    // service runs.
    EXPECT_EQ(
        run("scanner_scan_document", {{"request", {{"settings", json::object()}}}}).error(),
        "invalid args `request` for command `scanner_scan_document`: missing field `deviceId`");
}

TEST_F(ScannerCommands, ASecondRequestWaitsForTheScanInProgress) {
    auto script = one_device({});
    script.hang = true;
    start(script);
    auto scanning = std::async(std::launch::async, [&] {
        return run("scanner_scan_document",
                   {{"request", {{"deviceId", "fake:0"}, {"settings", json::object()}}}});
    });
    // Makes sure the scan holds the scanner thread before the list request is sent.
    backend->wait_for_acquires(1);
    auto listing = std::async(std::launch::async, [&] { return run("scanner_list_devices"); });
    // Gives the list request time to reach the queue, yet stays well within the 300 ms after which
    // the scan ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto calls = backend->calls();
    // The backend has not been asked for its devices while the scan runs; the request is answered
    // only after the scan has timed out.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "list"), 0);
    EXPECT_EQ(scanning.get().error(), "Scan timed out after 0.3 s");
    auto devices = listing.get();
    ASSERT_TRUE(devices) << devices.error();
    // The device's third text, its type, does not appear in the answer.
    EXPECT_EQ(devices->dump(), R"([{"id":"fake:0","name":"Fake Flatbed"}])");
}

TEST_F(ScannerCommands, ScanThenUploadRemovesOnlyScansFolderFiles) {
    start(one_device({ppm(20, 20)}));
    auto scanned = run(
        "scanner_scan_document",
        {{"request", {{"deviceId", "fake:0"}, {"settings", {{"dpi", 150}, {"colorMode", "bw"}}}}}});
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_EQ((*scanned)["pageCount"], 1);
    const std::string path = (*scanned)["filePath"];
    EXPECT_EQ(fs::path(path).parent_path(), scans());

    // The fault applies once, so the first upload fails with the file still in place and the same
    // request then succeeds.
    service->add_fault(fault("POST", "/v2/desktop/files/upload-url", 404));
    const json request = {{"filePath", path},
                          {"fileName", "Scan.pdf"},
                          {"contactId", "contact-bluebird"},
                          {"contactType", "business"}};
    EXPECT_EQ(run("scanner_upload_file", {{"request", request}}).error(),
              "Failed to get upload URL: Not found");
    EXPECT_TRUE(fs::exists(path));

    auto uploaded = run("scanner_upload_file", {{"request", request}});
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ((*uploaded)["success"], true);
    const auto content = service->file_content((*uploaded)["fileId"].get<std::string>());
    ASSERT_TRUE(content);
    // Checks what the service received, not what was sent: a PDF starts with "%PDF-".
    EXPECT_EQ(content->rfind("%PDF-", 0), 0u);
    EXPECT_FALSE(fs::exists(path));
    // The path still lies in the scans folder, so the request passes that check and fails only
    // because the file is gone.
    auto again = run("scanner_upload_file", {{"request", request}});
    EXPECT_EQ(again.error(), "Failed to read file metadata: No such file or directory");

    // Only the exact company types go as companyId.
    const auto second = scans() / "Scan_2.pdf";
    // Written by hand, not scanned: what makes a file eligible for upload and removal is its place
    // in the folder.
    write_file(second, "%PDF second");
    const json capitalised = {{"filePath", second.string()},
                              {"fileName", "Scan_2.pdf"},
                              {"contactId", "contact-bluebird"},
                              {"contactType", "Business"}};
    ASSERT_TRUE(run("scanner_upload_file", {{"request", capitalised}}));
    EXPECT_FALSE(fs::exists(second));
    const auto asked = bodies("POST", "/v2/desktop/files/upload-url");
    ASSERT_GE(asked.size(), 2u);
    // The repeated upload failed before it asked for a URL, so the last two requests are the
    // scanned file's and the capitalised one's.
    const auto& scan_upload = asked[asked.size() - 2];
    EXPECT_EQ(scan_upload["companyId"], "contact-bluebird");
    EXPECT_EQ(scan_upload["mimeType"], "application/pdf");
    EXPECT_EQ(asked.back()["contactId"], "contact-bluebird");
    // "Business" is not an exact match, so the id goes out as contactId and companyId is left out.
    EXPECT_FALSE(asked.back().contains("companyId"));
}

// The scans folder is the only place a scanned document comes from: any other path is refused
// before it is read, and nothing is deleted.
TEST_F(ScannerCommands, AnUploadOfAPathOutsideTheScansFolderIsRefused) {
    const fs::path outside = dir.path() / "keep.pdf";
    write_file(outside, "%PDF keep");
    fs::create_directories(scans());
    fs::create_symlink(outside, scans() / "link.pdf");
    fs::create_directories(scans() / "sub");
    write_file(scans() / "sub" / "nested.pdf", "%PDF nested");
    const std::vector<fs::path> refused = {
        outside,                         // outside the folder
        scans() / ".." / "keep.pdf",     // a `..` escape
        scans() / "link.pdf",            // a link out of the folder
        scans() / "sub" / "nested.pdf",  // below the folder, not in it
        scans(),                         // the folder itself
    };
    for (const auto& path : refused) {
        auto answer = run("scanner_upload_file",
                          {{"request", {{"filePath", path.string()}, {"fileName", "keep.pdf"}}}});
        ASSERT_FALSE(answer) << path;
        // The message gives the path as it was sent, with ".." unresolved, so the caller can
        // recognise it.
        EXPECT_EQ(answer.error(), "Not a file of the scans folder: " + path.string());
    }
    // No upload URL was requested, so each refusal came before any contact with the service.
    EXPECT_TRUE(bodies("POST", "/v2/desktop/files/upload-url").empty());
    EXPECT_TRUE(fs::exists(outside));
    // The link itself must survive as well as its target, which the line above checks.
    EXPECT_TRUE(fs::is_symlink(scans() / "link.pdf"));
    EXPECT_TRUE(fs::exists(scans() / "sub" / "nested.pdf"));
}

}  // namespace
}  // namespace quorvy::capture_test
