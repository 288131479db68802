#pragma once
// A small PDF writer for scans: one page per image, each page the image's physical size at the
// scan resolution, the image drawn over the whole page inside one named optional-content layer,
// and a document title. Image data is Flate-compressed RGB. Pages are added one at a time and
// compressed as they come, so the writer holds the compressed document and nothing else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/image_decode.h"
#include "utils/result.h"

namespace quorvy::capture {

// Width and height in points of a page of `pixels` at `dpi`: pixels / dpi x 25.4 mm, in single
// precision, times 2.834646 points per mm. `dpi` must not be 0.
float page_length_pt(std::uint32_t pixels, std::uint32_t dpi);

class PdfWriter {
  public:
    PdfWriter(std::string_view title, std::string_view layer_name);

    // Compresses `image` into a new last page of `width_pt` x `height_pt`; the caller may release
    // the image as soon as this returns. On failure the page is left out.
    Result<void, std::string> add_page(float width_pt, float height_pt, const RgbImage& image);
    std::size_t page_count() const { return pages_.size(); }
    // The document's bytes so far, and the memory they take.
    std::size_t size_bytes() const { return out_.size(); }
    std::size_t held_bytes() const { return out_.capacity(); }
    // The whole document; "a document needs at least one page" without a page. The writer is
    // spent afterwards.
    Result<std::string, std::string> finish();

  private:
    int begin_object();
    void put(const std::string& body);
    Result<void, std::string> put_image(int number, const std::string& dictionary,
                                        const std::vector<std::uint8_t>& pixels);

    std::string out_;
    std::vector<std::size_t> offsets_;  // by object number - 1
    std::vector<int> pages_;            // page object numbers, in order
    std::string title_;
    std::string layer_name_;
};

}  // namespace quorvy::capture
