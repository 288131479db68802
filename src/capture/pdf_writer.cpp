/*
 * Builds a PDF in one growing string and records the byte offset of each object for the
 * cross-reference table. Objects 1 to 4 describe the whole document, so the first add_page only
 * reserves their numbers and finish writes them once the pages are known. Each page takes the next
 * three numbers, for the page itself, its drawing commands and its image. A page whose compression
 * fails is cut off again, leaving the document as it was before. finish moves the string out and
 * must be the last call.
 */
#include "capture/pdf_writer.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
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

// Fixed notation is used because PDF numbers have no exponent form. The decimal point stops the
// loop, so only zeros after it go: 595.3000 becomes 595.3, and 612.0000 becomes 612. and then 612.
std::string number(float value) {
    std::string text = fmt::format("{:.4f}", value);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// The fixed numbers must run from 1 without a gap up to kFirstPage - 1, because add_page reserves
// exactly that many slots.
constexpr int kCatalog = 1, kPageTree = 2, kLayer = 3, kInfo = 4, kFirstPage = 5;

}  // namespace

float page_length_pt(std::uint32_t pixels, std::uint32_t dpi) {
    const float mm = static_cast<float>(pixels) / static_cast<float>(dpi) * 25.4f;
    // 2550 pixels at 300 dpi are 8.5 inches, or 215.9 mm, which gives about 612 points.
    return mm * 2.834646f;
}

PdfWriter::PdfWriter(std::string_view title, std::string_view layer_name)
    : out_("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n"), title_(title), layer_name_(layer_name) {}

// Only tells the next free number and reserves nothing; the number is used up when put or
// put_image appends an offset.
int PdfWriter::begin_object() {
    return static_cast<int>(offsets_.size()) + 1;
}

void PdfWriter::put(const std::string& body) {
    const int number = static_cast<int>(offsets_.size()) + 1;
    offsets_.push_back(out_.size());
    out_ += fmt::format("{} 0 obj\n{}\nendobj\n", number, body);
}

// Deflates straight into the document, so that no second copy of the page exists; the length
// is written into room kept for it once the stream is known.
Result<void, std::string> PdfWriter::put_image(int number, const std::string& dictionary,
                                               const std::vector<std::uint8_t>& pixels) {
    // The offset goes into the next slot whatever `number` says, so the caller must pass the
    // number that is due.
    offsets_.push_back(out_.size());
    out_ += fmt::format("{} 0 obj\n<< {} /Length ", number, dictionary);
    const std::size_t length_at = out_.size();
    // Twenty blanks hold the longest 64-bit length, and those left over are plain white space
    // inside the dictionary.
    out_ += std::string(20, ' ') + ">>\nstream\n";
    const std::size_t data_at = out_.size();

    z_stream z{};
    if (const int status = deflateInit(&z, Z_DEFAULT_COMPRESSION); status != Z_OK)
        return make_unexpected(fmt::format("compression failed: {}", zError(status)));
    constexpr std::size_t kChunk = 256 * 1024;
    constexpr std::size_t kMaxInput = std::size_t{1} << 30;  // avail_in is 32 bits wide
    std::size_t consumed = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (z.avail_in == 0 && consumed < pixels.size()) {
            const std::size_t n = std::min(kMaxInput, pixels.size() - consumed);
            z.next_in = const_cast<Bytef*>(pixels.data() + consumed);
            z.avail_in = static_cast<uInt>(n);
            consumed += n;
        }
        const std::size_t before = out_.size();
        // Growing the string may move it, so the output pointer has to be taken afresh after each
        // resize.
        out_.resize(before + kChunk);
        z.next_out = reinterpret_cast<Bytef*>(out_.data() + before);
        z.avail_out = static_cast<uInt>(kChunk);
        // Z_FINISH is given once the last piece has been handed over, even if zlib has not read
        // all of it, and is repeated until the stream ends.
        status = deflate(&z, consumed == pixels.size() ? Z_FINISH : Z_NO_FLUSH);
        // Cuts off the part of the chunk that zlib left unused, so that the next round continues
        // right after the data.
        out_.resize(out_.size() - z.avail_out);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            deflateEnd(&z);
            return make_unexpected(fmt::format("compression failed: {}", zError(status)));
        }
    }
    deflateEnd(&z);
    const std::string length = std::to_string(out_.size() - data_at);
    // Replaces as many blanks as there are digits, so the string keeps its size and the stream
    // data does not shift.
    out_.replace(length_at, length.size(), length);
    out_ += "\nendstream\nendobj\n";
    return {};
}

Result<void, std::string> PdfWriter::add_page(float width_pt, float height_pt,
                                              const RgbImage& image) {
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::size_t{image.width} * image.height * 3) {
        return make_unexpected(std::string("a page has no image"));
    }
    // Happens before the rollback marks are taken, so the reserved slots survive a first page that
    // fails.
    if (offsets_.empty()) offsets_.resize(kFirstPage - 1, 0);  // written by finish()
    const std::size_t rollback_size = out_.size();
    const std::size_t rollback_objects = offsets_.size();
    // The page object refers to the other two before they exist. The three writes below must
    // therefore keep this order: page, contents, image.
    const int page = begin_object();
    const int contents = page + 1;
    const int xobject = page + 2;
    const std::string w = number(width_pt);
    const std::string h = number(height_pt);
    put(
        fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {} {}] /Resources << "
                    "/XObject << /Im0 {} 0 R >> /Properties << /OC0 {} 0 R >> >> "
                    "/Contents {} 0 R >>",
                    kPageTree, w, h, xobject, kLayer, contents));
    // PDF draws an image into a unit square; the cm matrix stretches it to the page's full width
    // and height.
    const std::string drawing =
        fmt::format("/OC /OC0 BDC\nq\n{} 0 0 {} 0 0 cm\n/Im0 Do\nQ\nEMC\n", w, h);
    put(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", drawing.size(), drawing));
    auto written = put_image(xobject,
                             fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} "
                                         "/ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                         "/Filter /FlateDecode /OC {} 0 R",
                                         image.width, image.height, kLayer),
                             image.pixels);
    if (!written) {
        // Removes the page object, its contents and the partial stream together, so the next page
        // reuses the same numbers.
        out_.resize(rollback_size);
        offsets_.resize(rollback_objects);
        return written;
    }
    pages_.push_back(page);
    return {};
}

Result<std::string, std::string> PdfWriter::finish() {
    if (pages_.empty()) return make_unexpected(std::string("a document needs at least one page"));
    // Fills a reserved slot instead of appending one, so these objects may stand last in the file
    // and still have the lowest numbers.
    const auto put_at = [&](int object, const std::string& body) {
        offsets_[object - 1] = out_.size();
        out_ += fmt::format("{} 0 obj\n{}\nendobj\n", object, body);
    };
    std::string kids;
    for (std::size_t i = 0; i < pages_.size(); ++i)
        kids += fmt::format("{}{} 0 R", i == 0 ? "" : " ", pages_[i]);
    put_at(kCatalog, fmt::format("<< /Type /Catalog /Pages {} 0 R /OCProperties << /OCGs [{} 0 R] "
                                 "/D << /Order [{} 0 R] /ON [{} 0 R] >> >> >>",
                                 kPageTree, kLayer, kLayer, kLayer));
    put_at(kPageTree, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages_.size()));
    put_at(kLayer, fmt::format("<< /Type /OCG /Name {} >>", literal(layer_name_)));
    put_at(kInfo, fmt::format("<< /Title {} /Producer (Quorvy Desktop) >>", literal(title_)));

    const std::size_t xref = out_.size();
    out_ += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets_.size() + 1);
    // Each entry must be exactly 20 bytes, since readers compute its position from the object
    // number; the blank before the newline belongs to that length.
    for (std::size_t offset : offsets_) out_ += fmt::format("{:010} 00000 n \n", offset);
    out_ += fmt::format("trailer\n<< /Size {} /Root {} 0 R /Info {} 0 R >>\nstartxref\n{}\n%%EOF\n",
                        offsets_.size() + 1, kCatalog, kInfo, xref);
    pages_.clear();
    offsets_.clear();
    return std::move(out_);
}

}  // namespace quorvy::capture
