// The renderer that the conversion glue calls: the converter program
// (run_converter) in the shell. Tests swap in a stand-in to drive the glue
// around other renderers.
#pragma once

#include <string_view>

#include "common/result.h"
#include "docx2pdf/docx2pdf.h"

namespace delivery::detail {

using RenderFn = common::Status (*)(std::string_view docx, const docx2pdf::PdfSink& sink);

// Returns the renderer that was in place; nullptr restores the converter program.
RenderFn set_renderer(RenderFn fn);

}  // namespace delivery::detail
