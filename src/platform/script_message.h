#pragma once
// Reading a page's message out of the script value WebKit hands over, and making the
// script value of an answer. Only the GTK backend and its tests include this header.

#include <jsc/jsc.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/envelope.h"

namespace platform::script_message {

struct ValueUnref {
  void operator()(JSCValue* v) const {
    if (v) g_object_unref(v);
  }
};
using ValuePtr = std::unique_ptr<JSCValue, ValueUnref>;

// A text of at most this many characters is copied whole as soon as its length is
// known: a copy that small costs less than a second call into the engine for its head.
inline constexpr std::size_t kReadWholeChars = 4096;

// A message as the relay posted it: the envelope text, or an array of the text and
// its packed byte arrays. Its parts and their lengths are taken first; a short text
// is then read once, a longer one only by its first characters, so that the shell
// can refuse it on those and on the lengths before copying it.
struct Posted {
  std::vector<ValuePtr> parts;
  std::size_t text_chars = 0, packed_chars = 0;
  std::string text;          // the whole text when short, else its first characters
  bool text_whole = false;   // `text` holds all of it
  std::string unreadable;    // why the message is not one, when it is not

  // The text's first characters (up to envelope::kHeadChars), for the key check.
  std::string_view head() const;
};

Posted measure(JSCValue* value);

// The whole message, the text copied only if measuring did not already.
envelope::Message read(Posted& posted);

// An answer's text as a script string of `ctx`; nullptr when the engine refuses it.
ValuePtr answer_value(JSCContext* ctx, std::string_view text);

}  // namespace platform::script_message
