#pragma once
// A small PDF writer for scans: one page per image, each page the image's physical size at the
// scan resolution, the image drawn over the whole page inside one named optional-content layer,
// and a document title. Image data is Flate-compressed RGB.
#include <string>
#include <string_view>
#include <vector>

#include "capture/image_decode.h"
#include "utils/result.h"

namespace quorvy::capture {

struct PdfPage {
    float width_pt = 0;
    float height_pt = 0;
    const RgbImage* image = nullptr;
};

// Width and height in points of a page of `pixels` at `dpi`: pixels / dpi x 25.4 mm, in single
// precision, times 2.834646 points per mm. `dpi` must not be 0.
float page_length_pt(std::uint32_t pixels, std::uint32_t dpi);

// The whole document, or the writer's failure text.
Result<std::string, std::string> write_pdf(const std::vector<PdfPage>& pages,
                                           std::string_view title, std::string_view layer_name);

}  // namespace quorvy::capture
