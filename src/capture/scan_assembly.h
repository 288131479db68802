#pragma once
// One scan's pages on their way into its PDF. Each page is decoded, compressed into the document
// and released before the next one is taken, so a scan holds its compressed document and one
// page at a time, however many sheets the feeder delivers; limits on pages and document size
// end a scan that would outgrow them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/pdf_writer.h"
#include "utils/result.h"

namespace quorvy::capture {

struct ScanLimits {
    std::size_t max_pages = 500;
    // The compressed document; an A4 colour page at 300 dpi takes some 10 to 25 MB.
    std::size_t max_document_bytes = std::size_t{1} << 30;
};

// What a scan has taken in so far, after each page.
struct ScanProgress {
    std::size_t pages = 0;
    std::size_t document_bytes = 0;  // the memory the compressed document takes
    std::size_t peak_bytes = 0;      // the most held at once: the document and the page in hand
};

class ScanAssembly {
  public:
    // `dpi` must not be 0.
    ScanAssembly(std::uint32_t dpi, ScanLimits limits);

    // Takes the next page, an encoded image. The error is the scan's answer: "Scanner returned
    // empty image data", "Failed to decode scanned image: {}", "Failed to save PDF: {}",
    // "Scan stopped: more than {} pages" or "Scan stopped: the document passed {} MB". A decoder
    // or writer that throws (out of memory, a page too large to hold) is answered the same way.
    Result<void, std::string> add(std::string page);
    ScanProgress progress() const;
    // Encoded bytes received, all pages together.
    std::uint64_t received_bytes() const { return received_; }
    // The document ("Failed to save PDF: {}" without a page); the assembly is spent afterwards.
    Result<std::string, std::string> finish();

  private:
    void note_held(std::size_t in_hand);

    std::uint32_t dpi_;
    ScanLimits limits_;
    PdfWriter writer_;
    std::uint64_t received_ = 0;
    std::size_t peak_ = 0;
};

}  // namespace quorvy::capture
