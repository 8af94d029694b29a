// URL text as every parser of the engine must read it before handing it to libcurl.
//
// Browsers (and the WHATWG URL rules that model replies, pasted addresses and Location headers
// follow) read a backslash in an http(s) URL as a slash, while libcurl reads it as an ordinary
// character of the user name: "http://evil.test\@good.test/" is a request to evil.test for a
// browser and to good.test for libcurl. Every component that decides something from a URL's host
// (the fetch guard, the HTTP client, the managed-endpoint check) turns those backslashes into
// slashes first, so that all of them, and the connection, see one host.
//
//   std::string text = url_text::slashed_backslashes("http://evil.test\\@good.test/");
//   // "http://evil.test/@good.test/": the host is evil.test for libcurl too
#pragma once

#include <string>
#include <string_view>

namespace vintrel::url_text {

// True when `text` (after leading C0 controls and spaces) starts with a scheme whose URLs read a
// backslash as a slash: http, https, ws, wss, ftp and file, in any case.
[[nodiscard]] bool has_special_scheme(std::string_view text);

// True when `text` (after leading C0 controls and spaces) starts with a scheme and its colon.
[[nodiscard]] bool has_scheme(std::string_view text);

// `text` with every backslash before its query or fragment turned into a slash, whatever the
// scheme: for a reference that the caller knows to be relative to a special URL.
[[nodiscard]] std::string backslashes_to_slashes(std::string_view text);

// `url` with the backslashes of its scheme, authority and path turned into slashes when its
// scheme is special; unchanged otherwise.
[[nodiscard]] std::string slashed_backslashes(std::string_view url);

}  // namespace vintrel::url_text
