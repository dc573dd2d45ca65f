// What quorlan-host connect and serve share: the media types they relay, the
// size bound of a relayed message, and small parsing helpers. The HTTP side
// never looks inside a message; it only moves bytes between a peer and the TA.
#pragma once
#include <cstddef>
#include <string>

extern const char kOtrpMediaType[];   // "application/otrp+json"
extern const char kBinaryMediaType[]; // "application/octet-stream"

// The largest message the TA can take: the command buffer's data area.
constexpr size_t kRelayMaxBody = 2097152;

// True when a Content-Type value names `type` (case aside, parameters such as
// "; charset=utf-8" allowed).
bool http_media_type_is(const std::string &content_type, const char *type);

// Splits "HOST:PORT" ("[V6]:PORT" for IPv6) into its parts; PORT may be 0 (a
// free port is picked). False when the text has another form.
bool http_parse_listen(const std::string &text, std::string *host, int *port);
