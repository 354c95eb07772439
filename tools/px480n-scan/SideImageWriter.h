// Writes a scanned side as an image file: raw sides as PNG (line art 1-bit,
// grey 8-bit, colour 24-bit RGB, oriented top-down and left-right whatever
// order the device scanned in), JPEG sides as the stream the driver
// delivered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SideImage.h"

namespace pxscan {

// "page-0003-back.png" and the like.
std::string SideImageFileName(const SideImage& side);

// Writes the side into folder under SideImageFileName; false with the reason
// in *error.
bool WriteSideImage(const SideImage& side, const std::filesystem::path& folder, std::string* error);

// The PNG rows of a raw side, top row first, in PNG's own layout (RGB
// triplets, grey bytes, or 1-bit pixels MSB first with 0 black).  False
// with the reason in *error for a layout the writer does not know.
bool NormalisedRows(const SideImage& side, std::vector<std::vector<uint8_t>>* rows,
                    std::string* error);

}  // namespace pxscan
