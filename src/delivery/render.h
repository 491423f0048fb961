// The renderer that the conversion glue calls: docx2pdf::convert in the shell.
// Tests swap in a stand-in to drive the glue around a renderer that succeeds.
#pragma once

#include <string>

#include "common/result.h"

namespace delivery::detail {

using RenderFn = common::Status (*)(const std::string& docx_path, const std::string& pdf_path);

// Returns the renderer that was in place; nullptr restores docx2pdf::convert.
RenderFn set_renderer(RenderFn fn);

}  // namespace delivery::detail
