#include "capture/pdf_writer.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>

namespace quorvy::capture {
namespace {

// A PDF literal string: ( ) and \ escaped, other bytes as they are.
std::string literal(std::string_view text) {
    std::string out = "(";
    for (char c : text) {
        if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back(')');
    return out;
}

std::string number(float value) {
    std::string text = fmt::format("{:.4f}", value);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

Result<std::string, std::string> deflate(const std::vector<std::uint8_t>& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    const int status = compress2(reinterpret_cast<Bytef*>(out.data()), &size, data.data(),
                                 static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
    if (status != Z_OK)
        return make_unexpected(fmt::format("compression failed: {}", zError(status)));
    out.resize(size);
    return out;
}

class Document {
  public:
    void put(int number, const std::string& body) {
        if (offsets_.size() < static_cast<std::size_t>(number)) offsets_.resize(number, 0);
        offsets_[number - 1] = out_.size();
        out_ += fmt::format("{} 0 obj\n{}\nendobj\n", number, body);
    }

    void put_stream(int number, const std::string& dictionary, const std::string& data) {
        if (offsets_.size() < static_cast<std::size_t>(number)) offsets_.resize(number, 0);
        offsets_[number - 1] = out_.size();
        out_ +=
            fmt::format("{} 0 obj\n<< {} /Length {} >>\nstream\n", number, dictionary, data.size());
        out_ += data;
        out_ += "\nendstream\nendobj\n";
    }

    std::string finish(int root, int info) {
        const std::size_t xref = out_.size();
        out_ += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets_.size() + 1);
        for (std::size_t offset : offsets_) out_ += fmt::format("{:010} 00000 n \n", offset);
        out_ +=
            fmt::format("trailer\n<< /Size {} /Root {} 0 R /Info {} 0 R >>\nstartxref\n{}\n%%EOF\n",
                        offsets_.size() + 1, root, info, xref);
        return std::move(out_);
    }

  private:
    std::string out_ = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets_;
};

}  // namespace

float page_length_pt(std::uint32_t pixels, std::uint32_t dpi) {
    const float mm = static_cast<float>(pixels) / static_cast<float>(dpi) * 25.4f;
    return mm * 2.834646f;
}

Result<std::string, std::string> write_pdf(const std::vector<PdfPage>& pages,
                                           std::string_view title, std::string_view layer_name) {
    if (pages.empty()) return make_unexpected(std::string("a document needs at least one page"));
    Document doc;
    const int catalog = 1, page_tree = 2, layer = 3, info = 4;
    int next = 5;
    std::string kids;
    std::vector<int> page_numbers;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        page_numbers.push_back(next);
        kids += fmt::format("{}{} 0 R", i == 0 ? "" : " ", next);
        next += 3;  // page, contents, image
    }
    doc.put(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R /OCProperties << /OCGs [{} 0 R] "
                                 "/D << /Order [{} 0 R] /ON [{} 0 R] >> >> >>",
                                 page_tree, layer, layer, layer));
    doc.put(page_tree, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
    doc.put(layer, fmt::format("<< /Type /OCG /Name {} >>", literal(layer_name)));
    doc.put(info, fmt::format("<< /Title {} /Producer (Quorvy Desktop) >>", literal(title)));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PdfPage& page = pages[i];
        if (page.image == nullptr || page.image->width == 0 || page.image->height == 0) {
            return make_unexpected(std::string("a page has no image"));
        }
        const int page_number = page_numbers[i];
        const int contents = page_number + 1;
        const int image = page_number + 2;
        const std::string w = number(page.width_pt);
        const std::string h = number(page.height_pt);
        doc.put(page_number,
                fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {} {}] /Resources << "
                            "/XObject << /Im0 {} 0 R >> /Properties << /OC0 {} 0 R >> >> "
                            "/Contents {} 0 R >>",
                            page_tree, w, h, image, layer, contents));
        const std::string drawing =
            fmt::format("/OC /OC0 BDC\nq\n{} 0 0 {} 0 0 cm\n/Im0 Do\nQ\nEMC\n", w, h);
        doc.put_stream(contents, "", drawing);
        auto compressed = deflate(page.image->pixels);
        if (!compressed) return make_unexpected(std::move(compressed.error()));
        doc.put_stream(
            image,
            fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} "
                        "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode "
                        "/OC {} 0 R",
                        page.image->width, page.image->height, layer),
            *compressed);
    }
    return doc.finish(catalog, info);
}

}  // namespace quorvy::capture
