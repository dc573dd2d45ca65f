// Helpers shared by quorlan-host connect and serve.
#include "http_common.h"

#include <cctype>

#include "cli.h"

const char kOtrpMediaType[] = "application/otrp+json";
const char kBinaryMediaType[] = "application/octet-stream";

// Compares the part before ";" with surrounding blanks removed, so "Application/OTRP+JSON ;
// charset=utf-8" matches. Only content_type is lowered, so type must be given in lower case, as
// both constants above are.
bool http_media_type_is(const std::string &content_type, const char *type) {
  size_t end = content_type.find(';');
  if (end == std::string::npos) end = content_type.size();
  size_t begin = 0;
  while (begin < end && std::isspace(static_cast<unsigned char>(content_type[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(content_type[end - 1]))) --end;
  std::string want(type);
  if (end - begin != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(content_type[begin + i])) != want[i]) return false;
  }
  return true;
}

// Splits at the last colon, which leaves the colons of a bracketed IPv6 host alone: "[V6]:8080"
// gives "V6" and 8080. The outputs are written only on success.
bool http_parse_listen(const std::string &text, std::string *host, int *port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon);
  if (h.empty()) return false;
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  // parse_number also takes the 0x form, so this loop is what keeps a port such as "0x50" out.
  for (char c : digits)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  long long p = 0;
  if (!parse_number(digits, 0, 65535, &p)) return false;
  *host = h;
  *port = static_cast<int>(p);
  return true;
}
