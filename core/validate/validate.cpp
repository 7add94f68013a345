#include "core/validate/validate.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "core/error.hpp"
#include "core/pattern.hpp"
#include "core/platform/http.hpp"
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

Secret base64_of(const Secret& bytes) {
  size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string buf(len, '\0');
  sodium_bin2base64(buf.data(), len, reinterpret_cast<const unsigned char*>(bytes.view().data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  Secret out(std::string_view(buf.c_str()));
  wipe(buf);
  return out;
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

Liveness send(const registry::Check& check, const Secret& key, std::chrono::milliseconds limit) {
  Scheme scheme = scheme_of(check.url);
  if (scheme == Scheme::Refused) return Liveness::unknown(kRefused);
  // A spent budget means there is no time to ask at all.
  if (limit.count() <= 0) return Liveness::unknown("provider check skipped: no time left for it");

  std::string_view auth = check.auth;
  bool in_header = auth == "bearer" || auth.starts_with("header:") || auth.starts_with("prefix:");
  // A line break in the key would end the header early and start another.
  if (in_header && !fits_in_header(key.view()))
    return Liveness::unknown("provider check not sent: the key holds a line break");

  platform::http::Request req;
  req.url = Secret(check.url);
  if (auth == "bearer") {
    Secret v("Bearer ");
    v.append(key.view());
    req.headers.emplace_back("Authorization", std::move(v));
  } else if (auth == "basic-user") {
    Secret pair(key.view());
    pair.push_back(':');
    Secret v("Basic ");
    v.append(base64_of(pair).view());
    req.headers.emplace_back("Authorization", std::move(v));
  } else if (auth.starts_with("header:")) {
    req.headers.emplace_back(std::string(auth.substr(7)), key.clone());
  } else if (auth.starts_with("prefix:")) {
    Secret v(auth.substr(7));
    v.push_back(' ');
    v.append(key.view());
    req.headers.emplace_back("Authorization", std::move(v));
  } else if (auth.starts_with("query:")) {
    req.url.append(check.url.find('?') == std::string::npos ? "?" : "&");
    req.url.append(auth.substr(6));
    req.url.push_back('=');
    text::append_percent_encoded(req.url, key.view());
  }
  for (const auto& [name, value] : check.headers)
    req.headers.emplace_back(name, Secret(value));

  if (text::to_lower_ascii(check.method) == "post") {
    req.method = "POST";
    req.body = "{}";
    // No content type of ours: curl would otherwise label the body as a form.
    req.omit.push_back("Content-Type");
  }
  req.user_agent = kUserAgent;
  req.limit = limit;
  // The verdict rests on the status alone: the transfer stops at the first
  // byte of the body.
  req.max_body = 0;
  // A plain-http check may only reach this machine, and a proxy from the
  // environment would carry the key in the clear.
  req.loopback_only = scheme == Scheme::HttpLoopback;
  // The parts the sender will use are checked again as it parsed them.
  req.allow = [scheme](const platform::http::UrlParts& url) {
    std::string parsed_scheme = text::to_lower_ascii(url.scheme);
    if (scheme == Scheme::Https) return parsed_scheme == "https";
    std::string host = text::to_lower_ascii(url.host);
    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    return parsed_scheme == "http" && loopback && !url.has_user && !url.has_password;
  };

  platform::http::Result got = platform::http::send(req);
  if (auto* f = std::get_if<platform::http::Failure>(&got)) {
    if (f->kind == platform::http::Failure::Kind::Refused) return Liveness::unknown(kRefused);
    return Liveness::unknown(fmt::format("provider check failed: {}", f->reason));
  }
  int status = std::get<platform::http::Response>(got).status;
  if (status <= 0) return Liveness::unknown("provider check failed: no HTTP status in the answer");
  return classify(status, check.reject_status);
}

}  // namespace

Liveness liveness(const registry::Check& check, const Secret& key,
                  std::chrono::milliseconds limit) {
  try {
    return send(check, key, limit);
  } catch (const Error& e) {
    // Ours, and never a value: a library the check needs that cannot be
    // loaded, for one.
    return Liveness::unknown(fmt::format("provider check failed: {}", e.full()));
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
    pattern::Compiled re(*p->pattern);
    if (!re.ok()) continue;
    if (re.found_in(t)) return true;
    for (std::string_view tok : tokens)
      if (re.found_in(tok)) return true;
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
