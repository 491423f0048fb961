// Fuzz target: any bytes as an EMF picture, drawn in boxes of one point, of an
// inch and of most of a page, so that it is played at very different scales.
#include "../unit/docx2pdf/helpers.h"
#include "fuzz_target.h"

namespace {

std::string picture(long emu) {
  const std::string n = std::to_string(emu);
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"" + n + "\" cy=\"" + n +
         "\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"p1\"/></pic:blipFill></pic:pic>"
         "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string body = "<w:p>" + picture(12700) + picture(914400) + picture(5486400) + "</w:p>";
  static const std::string rels =
      "<Relationship Id=\"p1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
      "Target=\"media/a.emf\"/>";
  fuzz::convert(docx2pdf_test::make_docx(
      body, {{"word/media/a.emf", std::string(reinterpret_cast<const char*>(data), size)}}, rels));
  return 0;
}
