// Safe XML loading for package parts: no DTDs, bounded depth, and element and
// attribute names rewritten to fixed prefixes so Strict and Transitional read alike.
#pragma once

#include <memory>
#include <string>

#include <pugixml.hpp>

#include "common/result.h"

namespace docx2pdf {

inline constexpr int kMaxXmlDepth = 256;

// Parses `text` (the part named `part_name`, for error texts). A DOCTYPE is
// refused outright: entities, internal or external, are never expanded.
common::Result<std::unique_ptr<pugi::xml_document>> parse_part(const std::string& text,
                                                               const std::string& part_name);

// Attribute helpers on canonical names ("w:val").
std::string attr(const pugi::xml_node& n, const char* name);
bool has_attr(const pugi::xml_node& n, const char* name);

}  // namespace docx2pdf
