/*
 * Builds one PDF in memory from encoded page images. add() decodes a page, frees its encoded
 * bytes, gives the pixels to the writer and then checks the document's size; finish() has the
 * writer complete the document and hands over its bytes. Exceptions from the decoder and the
 * writer become error results on the way, and note_held() keeps the memory peak that progress()
 * reports.
 */
#include "capture/scan_assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <new>

namespace quorvy::capture {
namespace {

std::string thrown_text(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "not enough memory for the page";
    return e.what();
}

}  // namespace

ScanAssembly::ScanAssembly(std::uint32_t dpi, ScanLimits limits)
    : dpi_(dpi), limits_(limits), writer_("Scanned Document", "Layer 1") {}

// The peak only rises; callers pass what they hold outside the writer at that moment.
void ScanAssembly::note_held(std::size_t in_hand) {
    peak_ = std::max(peak_, writer_.held_bytes() + in_hand);
}

Result<void, std::string> ScanAssembly::add(std::string page) {
    if (page.empty()) return make_unexpected(std::string("Scanner returned empty image data"));
    if (writer_.page_count() >= limits_.max_pages) {
        return make_unexpected(fmt::format("Scan stopped: more than {} pages", limits_.max_pages));
    }
    // Counted before decoding, so a page that fails to decode still shows in received_bytes().
    received_ += page.size();
    Result<RgbImage, std::string> image = make_unexpected(std::string());
    try {
        image = decode_rgb_image(page);
    } catch (const std::exception& e) {
        image = make_unexpected(thrown_text(e));
    }
    if (!image) {
        return make_unexpected(fmt::format("Failed to decode scanned image: {}", image.error()));
    }
    // Capacity, not size: the peak measures memory taken, which may exceed the pixels in use.
    const std::size_t decoded = image->pixels.capacity();
    note_held(page.capacity() + decoded);
    // Swapping with a temporary gives the buffer up; clear() could keep its capacity.
    std::string().swap(page);  // the encoded page is done with before the document grows
    Result<void, std::string> added;
    try {
        added = writer_.add_page(page_length_pt(image->width, dpi_),
                                 page_length_pt(image->height, dpi_), *image);
    } catch (const std::exception& e) {
        added = make_unexpected(thrown_text(e));
    }
    note_held(decoded);
    if (!added) return make_unexpected(fmt::format("Failed to save PDF: {}", added.error()));
    // Checked once the page is in, so the document may pass the limit by that last page; a size
    // equal to the limit is accepted.
    if (writer_.size_bytes() > limits_.max_document_bytes) {
        return make_unexpected(fmt::format("Scan stopped: the document passed {} MB",
                                           limits_.max_document_bytes / (1024 * 1024)));
    }
    return {};
}

ScanProgress ScanAssembly::progress() const {
    return {writer_.page_count(), writer_.held_bytes(), peak_};
}

Result<std::string, std::string> ScanAssembly::finish() {
    Result<std::string, std::string> pdf = make_unexpected(std::string());
    try {
        pdf = writer_.finish();
    } catch (const std::exception& e) {
        pdf = make_unexpected(thrown_text(e));
    }
    if (!pdf) return make_unexpected(fmt::format("Failed to save PDF: {}", pdf.error()));
    return pdf;
}

}  // namespace quorvy::capture
