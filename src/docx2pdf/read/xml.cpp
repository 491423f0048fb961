/*
 * Loads a package part with pugixml and then normalises it in place. A DOCTYPE among the
 * document's top-level nodes is refused, and a malformed part is reported with pugixml's
 * description and byte offset. An explicit stack then walks every element in document order,
 * keeping one Scope of xmlns declarations per open element, so each element and attribute name can
 * be rewritten to the prefix canonical_prefixes gives its namespace URI. The same walk bounds
 * nesting at kMaxXmlDepth. The attr and has_attr helpers then look names up in that canonical
 * form.
 */
#include "docx2pdf/read/xml.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace docx2pdf {

namespace {

// Namespace URI -> the prefix the model reads with. Strict (purl.oclc.org) and
// Transitional URIs map to the same prefix.
const std::map<std::string, std::string>& canonical_prefixes() {
  // Built once, on the first call. Both URI spellings of a namespace map to one prefix, so a
  // reader asking for "w:p" matches Strict and Transitional parts alike.
  static const std::map<std::string, std::string> m = {
      {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", "w"},
      {"http://purl.oclc.org/ooxml/wordprocessingml/main", "w"},
      {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", "r"},
      {"http://purl.oclc.org/ooxml/officeDocument/relationships", "r"},
      {"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing", "wp"},
      {"http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing", "wp"},
      {"http://schemas.openxmlformats.org/drawingml/2006/main", "a"},
      {"http://purl.oclc.org/ooxml/drawingml/main", "a"},
      {"http://schemas.openxmlformats.org/drawingml/2006/picture", "pic"},
      {"http://purl.oclc.org/ooxml/drawingml/picture", "pic"},
      {"http://schemas.openxmlformats.org/officeDocument/2006/math", "m"},
      {"http://purl.oclc.org/ooxml/officeDocument/math", "m"},
      {"http://schemas.openxmlformats.org/markup-compatibility/2006", "mc"},
      {"http://schemas.microsoft.com/office/word/2010/wordprocessingShape", "wps"},
      {"http://schemas.microsoft.com/office/word/2010/wordprocessingGroup", "wpg"},
      {"urn:schemas-microsoft-com:vml", "v"},
      {"http://schemas.openxmlformats.org/drawingml/2006/chart", "c"},
      {"http://purl.oclc.org/ooxml/drawingml/chart", "c"},
      {"http://schemas.openxmlformats.org/drawingml/2006/diagram", "dgm"},
      {"http://purl.oclc.org/ooxml/drawingml/diagram", "dgm"},
      {"http://schemas.microsoft.com/office/drawing/2008/diagram", "dsp"},
      {"urn:schemas-microsoft-com:office:office", "o"},
      {"http://schemas.openxmlformats.org/package/2006/relationships", "pr"},
      {"http://schemas.openxmlformats.org/package/2006/content-types", "ct"},
      {"http://www.w3.org/XML/1998/namespace", "xml"},
  };
  return m;
}

using Scope = std::vector<std::pair<std::string, std::string>>;  // prefix -> uri

// Resolves a prefix ("" for the default namespace) by searching the scopes innermost first, so a
// redeclaration on a nearer element shadows an outer one. Returns an empty string when no scope
// declares the prefix.
std::string lookup(const std::vector<Scope>& scopes, const std::string& prefix) {
  // The xml prefix is bound by the XML specification itself and is never declared in a part.
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
    for (const auto& [p, uri] : *it) {
      if (p == prefix) return uri;
    }
  }
  return {};
}

// Rewrites "p:local" to the canonical prefix for p's URI. Unknown namespaces
// keep their prefix, so nothing of ours matches them by accident.
std::string canonical_name(const std::vector<Scope>& scopes, const char* name, bool is_attr) {
  // Splits at the first colon: "w:p" gives prefix "w" and local "p", while "p" gives an empty
  // prefix, which then means the default namespace.
  const char* colon = std::strchr(name, ':');
  std::string prefix = colon ? std::string(name, colon) : std::string();
  std::string local = colon ? std::string(colon + 1) : std::string(name);
  if (is_attr && prefix.empty()) return local;  // unprefixed attributes have no namespace
  std::string uri = lookup(scopes, prefix);
  const auto& table = canonical_prefixes();
  auto it = table.find(uri);
  if (it != table.end()) return it->second + ":" + local;
  // With no binding found (an undeclared prefix, no default namespace, or xmlns="" undeclaring
  // it), the bare local name is kept.
  if (uri.empty()) return local;
  // A declared but unknown default namespace gets "ns", so <x xmlns="urn:other"> becomes "ns:x"
  // rather than the bare "x".
  return (prefix.empty() ? "ns" : prefix) + ":" + local;
}

}  // namespace

common::Result<std::unique_ptr<pugi::xml_document>> parse_part(const std::string& text,
                                                               const std::string& part_name) {
  auto doc = std::make_unique<pugi::xml_document>();
  // parse_doctype keeps the DOCTYPE as a node so that it can be seen and refused.
  unsigned opts = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
  // parse_ws_pcdata_single keeps a whitespace-only text node when it is its element's only child,
  // so a text element holding just a space keeps that space.
  pugi::xml_parse_result res = doc->load_buffer(text.data(), text.size(), opts, pugi::encoding_auto);
  // This check runs before the parse result is tested, so a part with a DOCTYPE is refused as such
  // even when pugixml also reports an error. Only the document's direct children are examined,
  // since that is where a DOCTYPE node sits.
  for (pugi::xml_node n = doc->first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) {
      return common::err("the DOCX part " + part_name +
                         " declares a DOCTYPE; DTDs and entities are not allowed in a DOCX package");
    }
  }
  if (!res) {
    return common::err("the DOCX part " + part_name + " is not well-formed XML: " +
                       res.description() + " at offset " + std::to_string(res.offset));
  }
  // Iterative walk: a hostile nesting depth must not exhaust our stack.
  std::vector<Scope> scopes;
  // entered is false while the element waits and true once its scope is pushed. The frame stays
  // below its children on the stack, so meeting it again means they are all done and its scope can
  // be popped.
  struct Frame {
    pugi::xml_node node;
    bool entered;
  };
  std::vector<Frame> stack;
  // Pushed last to first, so the first child is popped first and elements are visited in document
  // order.
  for (pugi::xml_node c = doc->last_child(); c; c = c.previous_sibling()) {
    if (c.type() == pugi::node_element) stack.push_back({c, false});
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.entered) {
      scopes.pop_back();
      stack.pop_back();
      continue;
    }
    f.entered = true;
    pugi::xml_node node = f.node;
    // scopes holds one entry per open ancestor. With the root at depth 1, an element with 256
    // ancestors is the first one refused.
    if (scopes.size() >= static_cast<std::size_t>(kMaxXmlDepth)) {
      return common::err("the DOCX part " + part_name + " nests elements deeper than " +
                         std::to_string(kMaxXmlDepth) + " levels");
    }
    // Declarations are gathered before any name on this element is rewritten, because they also
    // apply to the element's own name and attributes.
    Scope scope;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      const char* an = a.name();
      if (std::strcmp(an, "xmlns") == 0) {
        scope.emplace_back("", a.value());
      } else if (std::strncmp(an, "xmlns:", 6) == 0) {
        scope.emplace_back(an + 6, a.value());
      }
    }
    scopes.push_back(std::move(scope));
    // pugixml's set_name copies the string, so the temporary returned by canonical_name may go
    // away after the call.
    node.set_name(canonical_name(scopes, node.name(), false).c_str());
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      const char* an = a.name();
      if (std::strcmp(an, "xmlns") == 0 || std::strncmp(an, "xmlns:", 6) == 0) continue;
      a.set_name(canonical_name(scopes, an, true).c_str());
    }
    // Children go on top of this element's frame, so they all finish before it pops its scope.
    for (pugi::xml_node c = node.last_child(); c; c = c.previous_sibling()) {
      if (c.type() == pugi::node_element) stack.push_back({c, false});
    }
  }
  return doc;
}

// A missing attribute reads as an empty string, the same as one that is present with an empty
// value.
std::string attr(const pugi::xml_node& n, const char* name) { return n.attribute(name).value(); }

// Tells a missing attribute apart from one with an empty value, which attr cannot do.
bool has_attr(const pugi::xml_node& n, const char* name) { return !n.attribute(name).empty(); }

}  // namespace docx2pdf
