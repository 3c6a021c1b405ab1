// Checks test output with a real JSON parser (python3's json module), so
// the reports are held to the grammar and not only to expected bytes.
#pragma once

#include <string>

namespace jsoncheck {

// Empty when text is one complete JSON document, else the parser's message.
std::string JsonError(const std::string &text);

// Decodes the JSON document text and writes it back in python's canonical
// form (json.dumps, keys sorted, non-ASCII kept) into *canonical; false,
// with the parser's message in *canonical, when it does not parse.
bool JsonCanonical(const std::string &text, std::string *canonical);

// Decodes text, which must be one JSON string, into its raw bytes (UTF-8);
// false, with the parser's message in *decoded, otherwise.
bool JsonDecodeString(const std::string &text, std::string *decoded);

}  // namespace jsoncheck
