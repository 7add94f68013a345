#include "validate.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "core/pattern.hpp"
#include "core/registry.hpp"
#include "core/text.hpp"

namespace bramblekey::validate {
namespace {

constexpr const char* kRefused = "provider check URL is not https; refusing to send the key";
constexpr const char* kUserAgent = "bramblekey-liveness/" BRAMBLEKEY_VERSION;

// Prefixes that make a lone long token a path or a link rather than a key.
constexpr std::array<std::string_view, 6> kPathPrefixes = {"http://", "https://", "/",
                                                           "./",      "../",      "~/"};

bool has_ascii_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// ---- the liveness request ----

enum class Scheme { Refused, Https, HttpLoopback };

Scheme scheme_of(std::string_view url) {
  std::string lower = text::to_lower_ascii(url);
  if (lower.starts_with("https://")) return Scheme::Https;
  if (!lower.starts_with("http://")) return Scheme::Refused;
  std::string_view authority = std::string_view(lower).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  while (!host.empty() && host.front() == '[')
    host.remove_prefix(1);
  while (!host.empty() && host.back() == ']')
    host.remove_suffix(1);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return Scheme::HttpLoopback;
  return Scheme::Refused;
}

void percent_encode_into(Secret& out, std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      char esc[3] = {'%', digits[c >> 4], digits[c & 15]};
      out.append(std::string_view(esc, 3));
    }
  }
}

Secret base64_of(const Secret& bytes) {
  size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string buf(len, '\0');
  sodium_bin2base64(buf.data(), len, reinterpret_cast<const unsigned char*>(bytes.view().data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  Secret out(std::string_view(buf.c_str()));
  wipe(buf);
  return out;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Header lines hold the key: they are wiped before curl frees them.
class Headers {
 public:
  Headers() = default;
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
  ~Headers() {
    for (curl_slist* n = list_; n; n = n->next)
      sodium_memzero(n->data, std::strlen(n->data));
    curl_slist_free_all(list_);
  }
  // Appends "name: value" (the line is built in a wiping holder); an empty
  // value is sent as an empty header.
  void add(std::string_view name, std::string_view value) {
    Secret line(name);
    line.append(value.empty() ? ";" : ": ");
    line.append(value);
    append(line);
  }
  // Stops curl from sending a header of its own under `name`.
  void drop(std::string_view name) {
    Secret line(name);
    line.push_back(':');
    append(line);
  }
  curl_slist* get() const { return list_; }

 private:
  void append(Secret& line) {
    line.push_back('\0');
    curl_slist* next = curl_slist_append(list_, line.view().data());
    if (!next) throw std::bad_alloc();
    list_ = next;
  }
  curl_slist* list_ = nullptr;
};

// A plain-http check may only reach this machine: whatever the URL said, a
// socket to any other address is never opened.
curl_socket_t open_loopback_only(void*, curlsocktype purpose, struct curl_sockaddr* a) {
  bool loopback = false;
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  if (purpose != CURLSOCKTYPE_IPCXN || !loopback) return CURL_SOCKET_BAD;
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The verdict rests on the status alone: the transfer stops at the first
// byte of the body.
size_t stop_at_body(char*, size_t, size_t, void* reached) {
  *static_cast<bool*>(reached) = true;
  return 0;
}

Liveness classify(long status, const std::vector<std::uint16_t>& reject) {
  if (status < 300) return Liveness::live();
  if (status < 400) return Liveness::unknown(fmt::format("HTTP {}", status));
  if (status == 401) return Liveness::rejected(401);
  if (std::find(reject.begin(), reject.end(), status) != reject.end())
    return Liveness::rejected(static_cast<std::uint16_t>(status));
  if (status == 403 || status == 429 || status >= 500)
    return Liveness::unknown(fmt::format("HTTP {}", status));
  return Liveness::live();
}

bool fits_in_header(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Liveness transport_failure(CURLcode rc) {
  // Only the library's fixed description of the code: its error buffer and
  // verbose output may name the URL, which holds the key with query auth.
  return Liveness::unknown(fmt::format("provider check failed: {}", curl_easy_strerror(rc)));
}

Liveness send(const registry::Check& check, const Secret& key, std::chrono::milliseconds limit) {
  Scheme scheme = scheme_of(check.url);
  if (scheme == Scheme::Refused) return Liveness::unknown(kRefused);
  // libcurl reads a time limit of zero as "no limit"; a spent budget means
  // there is no time to ask at all.
  if (limit.count() <= 0) return Liveness::unknown("provider check skipped: no time left for it");

  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string_view auth = check.auth;
  bool in_header = auth == "bearer" || auth.starts_with("header:") || auth.starts_with("prefix:");
  // A line break in the key would end the header early and start another.
  if (in_header && !fits_in_header(key.view()))
    return Liveness::unknown("provider check not sent: the key holds a line break");

  Headers headers;
  Secret url(check.url);
  if (auth == "bearer") {
    Secret v("Bearer ");
    v.append(key.view());
    headers.add("Authorization", v.view());
  } else if (auth == "basic-user") {
    Secret pair(key.view());
    pair.push_back(':');
    Secret v("Basic ");
    v.append(base64_of(pair).view());
    headers.add("Authorization", v.view());
  } else if (auth.starts_with("header:")) {
    headers.add(auth.substr(7), key.view());
  } else if (auth.starts_with("prefix:")) {
    Secret v(auth.substr(7));
    v.push_back(' ');
    v.append(key.view());
    headers.add("Authorization", v.view());
  } else if (auth.starts_with("query:")) {
    url.append(check.url.find('?') == std::string::npos ? "?" : "&");
    url.append(auth.substr(6));
    url.push_back('=');
    percent_encode_into(url, key.view());
  }
  for (const auto& [name, value] : check.headers)
    headers.add(name, value);

  bool post = text::to_lower_ascii(check.method) == "post";
  // No content type of ours: curl would otherwise label the body as a form.
  if (post) headers.drop("Content-Type");

  // The URL is parsed once, by the library that sends it, and the parts it
  // will use are checked again here.
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (!parsed) return Liveness::unknown("provider check failed: out of memory");
  url.push_back('\0');
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.view().data(), 0);
      uc != CURLUE_OK) {
    return Liveness::unknown(fmt::format("provider check failed: {}", curl_url_strerror(uc)));
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(parsed.get(), which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  std::string parsed_scheme = text::to_lower_ascii(part(CURLUPART_SCHEME).value_or(""));
  if (scheme == Scheme::Https && parsed_scheme != "https") return Liveness::unknown(kRefused);
  if (scheme == Scheme::HttpLoopback) {
    std::string host = text::to_lower_ascii(part(CURLUPART_HOST).value_or(""));
    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (parsed_scheme != "http" || !loopback || part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) {
      return Liveness::unknown(kRefused);
    }
  }

  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return Liveness::unknown("provider check failed: out of memory");
  CURL* c = h.get();
  bool body_reached = false;
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stop_at_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_reached);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 2L);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (scheme == Scheme::HttpLoopback) {
    // A proxy from the environment would carry the key in the clear.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_loopback_only);
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body_reached && status > 0))
    return transport_failure(rc);
  if (status <= 0) return Liveness::unknown("provider check failed: no HTTP status in the answer");
  return classify(status, check.reject_status);
}

}  // namespace

Liveness liveness(const registry::Check& check, const Secret& key,
                  std::chrono::milliseconds limit) {
  try {
    return send(check, key, limit);
  } catch (const std::exception&) {
    // Only memory can run out while the request is built; never a thrown
    // text, which is not ours to show.
    return Liveness::unknown("provider check failed: out of memory");
  }
}

bool looks_like_secret(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (t.empty()) return false;
  std::vector<std::string_view> tokens = text::split_ws(t);

  for (const registry::Provider* p : registry::all()) {
    if (!p->pattern) continue;
    RE2 re(*p->pattern, pattern::options());
    if (!re.ok()) continue;
    if (RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), re)) return true;
    for (std::string_view tok : tokens)
      if (RE2::PartialMatch(re2::StringPiece(tok.data(), tok.size()), re)) return true;
  }
  for (std::string_view tok : tokens) {
    if (text::char_count(tok) >= 24 && has_ascii_digit(tok) && has_ascii_letter(tok)) return true;
  }
  if (t.find("://") != std::string_view::npos && t.find('@') != std::string_view::npos) return true;
  if (tokens.size() == 1 && text::char_count(t) >= 24) {
    bool path = std::any_of(kPathPrefixes.begin(), kPathPrefixes.end(),
                            [&](std::string_view p) { return t.starts_with(p); });
    if (!path) return true;
  }
  return false;
}

}  // namespace bramblekey::validate
