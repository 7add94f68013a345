/*
 * Reads and writes NAME=value lines in a project's env file and keeps written secrets out of git.
 * A write normalizes and resolves the relative path, takes a lock, refuses links, foreign
 * checkouts and tracked files, builds the new content in memory, makes sure git ignores the file,
 * and only then replaces it. Lookups by name use the same path check but answer none or false
 * where a write throws. Git runs as a child process to say whether the file is tracked and whether
 * it is ignored, and a question it cannot answer stops the write.
 */
#include "envfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "fsutil.hpp"
#include "text.hpp"
#include "trust.hpp"

namespace bramblekey::envfile {
namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Whether `s` ends with one Unicode white-space character.
bool ends_with_space(std::string_view s) {
  // White space takes at most three bytes in UTF-8, so growing tails are tried until one is a
  // whole character. For a final "é" the last byte alone is invalid, the last two form the
  // character, and it is no space.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (text::valid_utf8(tail) && text::char_count(tail) == 1) return text::trim(tail).empty();
  }
  return false;
}

// Calls `fn` with every line of `content`: split at line feeds, a carriage
// return before the feed dropped, a last line without a feed included.
template <typename F>
void for_each_line(std::string_view content, F&& fn) {
  // A final feed does not open another, empty line: "A=1\r\nB=2\n" gives "A=1" and "B=2". Empty
  // content gives no call.
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
}

// What opening a file that must be regular (and no symbolic link) found.
enum class Opened { Ok, Missing, Symlink, NotRegular, Failed };

// `st` is filled only for Ok, from the open descriptor; the other outcomes leave it zero.
struct OpenResult {
  Opened what;
  int err = 0;  // errno for Failed
  struct stat st {};
};

// Opens `path` for reading without following a final symbolic link and
// checks what the descriptor names, so a link or a pipe swapped in after an
// earlier check is never read. O_NONBLOCK keeps a FIFO from blocking the open.
OpenResult open_regular(const fs::path& path, int& fd_out) {
  OpenResult r{Opened::Ok};
  // O_CLOEXEC keeps the descriptor out of child processes such as git, and O_NOCTTY keeps a
  // terminal at this path from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return {Opened::Missing};
    if (e == ELOOP) return {Opened::Symlink};
    if (e == ENXIO) return {Opened::NotRegular};  // a socket, or a FIFO nobody writes
    return {Opened::Failed, e};
  }
  if (::fstat(fd, &r.st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return {Opened::Failed, e};
  }
  if (!S_ISREG(r.st.st_mode)) {
    ::close(fd);
    return {Opened::NotRegular};
  }
  // Set only on success; from here the caller owns the descriptor and must close it.
  fd_out = fd;
  return r;
}

// Reads the rest of `fd` into a wiping holder; the errno on failure.
int read_all(int fd, Secret& out) {
  // The buffer holds plain secret text, so a failed read breaks out of the loop instead of
  // returning, to reach the explicit_bzero below. On an error `out` keeps what was read so far, so
  // callers must check the result before using it.
  char buf[16384];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    out.append(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::explicit_bzero(buf, sizeof buf);
  return err;
}

// The text of a regular file (no symbolic link) for a caller that must tell
// the person why it could not be read. Missing: none.
std::optional<Secret> read_text_or_throw(const fs::path& path, const std::string& symlink_message,
                                         const std::string& not_regular_message,
                                         struct stat* opened = nullptr) {
  int raw = -1;
  OpenResult r = open_regular(path, raw);
  switch (r.what) {
    case Opened::Missing:
      return std::nullopt;
    case Opened::Symlink:
      throw Error(symlink_message);
    case Opened::NotRegular:
      throw Error(not_regular_message);
    case Opened::Failed:
      throw sys_error(r.err);
    case Opened::Ok:
      break;
  }
  // Takes ownership before anything below can throw, so an error still closes the descriptor.
  fsutil::UniqueFd fd(raw);
  if (opened) *opened = r.st;
  Secret content;
  if (int e = read_all(fd.get(), content)) throw sys_error(e);
  if (!text::valid_utf8(content.view())) throw Error(kNotUtf8);
  return content;
}

// stat follows links, so a dangling link counts as absent, as does a path that cannot be examined.
bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The type does not matter: in a linked worktree or a submodule .git is a file, not a directory.
bool has_git_entry(const fs::path& dir) {
  return exists_following(dir / ".git");
}

// `file` relative to `root`, when it lies under it.
std::optional<fs::path> relative_to(const fs::path& file, const fs::path& root) {
  // lexically_relative works on spelling alone, so both paths must be spelled from the same
  // starting directory.
  if (!fsutil::is_within(file, root)) return std::nullopt;
  return file.lexically_relative(root);
}

// The same file, compared component by component.
bool same_path(const fs::path& a, const fs::path& b) {
  return fsutil::is_within(a, b) && fsutil::is_within(b, a);
}

std::string rule_lines(std::string_view rel) {
  return fmt::format("{}\n{}\n", kRuleComment, rel);
}

}  // namespace

// --- Lines ---

std::optional<Entry> parse_line(std::string_view line) {
  // None means the line assigns nothing usable: blank, a comment, no "=", or a quote left open.
  // `A=` is an entry with an empty value. upsert copies a line that gives none as it stands.
  std::string_view t = text::trim(line);
  // The space is part of the match, so a variable that is itself named export, as in `export=1`,
  // keeps its name.
  if (t.size() > 6 && t.substr(0, 7) == "export ") t.remove_prefix(7);
  if (t.empty() || t.front() == '#') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;

  Entry e;
  e.key = std::string(text::trim(t.substr(0, eq)));
  std::string_view v = text::trim(t.substr(eq + 1));
  if (v.empty()) return e;

  if (v.front() == '"') {
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return e;
      if (c == '\\') {
        if (i + 1 >= v.size()) return std::nullopt;
        char n = v[++i];
        // Undoes the escapes that quote writes. A backslash before another character yields just
        // that character, so `\t` reads as a plain t.
        e.value.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
      } else {
        e.value.push_back(c);
      }
    }
    return std::nullopt;
  }
  if (v.front() == '\'') {
    // Single quotes know no escapes: the value runs to the next single quote, backslashes stay,
    // and what follows the quote is dropped.
    size_t close = v.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    e.value.append(v.substr(1, close - 1));
    return e;
  }
  // Bare: a "#" starts a comment only at the start or after white space, so
  // values such as abc#def survive.
  size_t cut = v.size();
  // `abc #def` is cut at the # and trimmed to abc, while `#def` alone gives an empty value.
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '#' && (i == 0 || ends_with_space(v.substr(0, i)))) {
      cut = i;
      break;
    }
  }
  e.value.append(text::trim(v.substr(0, cut)));
  return e;
}

// Writes a value so that parse_line reads the same one back. A line feed becomes the two
// characters `\n`, which keeps the assignment on one line for for_each_line; `a"b` becomes
// `"a\"b"`, and an empty value becomes `""`.
Secret quote(std::string_view value) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '/' || c == ':' || c == '@' || c == '+' || c == '=' || c == '-';
  };
  bool bare = !value.empty();
  for (char c : value)
    bare = bare && safe(c);
  if (bare) return Secret(value);
  Secret out;
  out.push_back('"');
  for (char c : value) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// --- Paths ---

std::string normalize(std::string_view env_file) {
  if (env_file.empty() || env_file.front() == '/')
    throw Error::format("env_file must be a relative path inside the project, but is '{}'",
                        text::lossy_utf8(env_file));
  std::vector<std::string_view> parts;
  std::string_view rest = env_file;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty and "." parts vanish, so "./a//b" gives "a/b". The test for ".." comes next and
    // refuses it even in "a/../b", since behind a symbolic link it can lead somewhere else.
    if (part.empty() || part == ".") continue;
    if (part == "..")
      throw Error::format(
          "env_file must be a plain relative path inside the project (no '..', no leading '/'), "
          "but is '{}'",
          text::lossy_utf8(env_file));
    parts.push_back(part);
  }
  if (parts.empty())
    throw Error::format("env_file must name a file inside the project, but is '{}'",
                        text::lossy_utf8(env_file));
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += text::lossy_utf8(p);
  }
  return out;
}

// The result keeps the caller's spelling of `project`; the resolved form serves only the check.
// The last component is not judged here, so whoever opens the target must refuse a link there, as
// open_regular does.
fs::path resolve(const fs::path& project, std::string_view env_file) {
  std::string rel = normalize(env_file);
  fs::path canon = fsutil::resolve_or_keep(project);
  fs::path target = project / rel;
  // Judge the nearest directory that exists: a missing subdirectory is fine,
  // one that is a symbolic link out of the project is not.
  fs::path probe = (canon / rel).parent_path();
  // For sub/deep/.env in a project without sub, the probe climbs from sub/deep to sub to the
  // project. The test against `up` ends the climb at the file-system root, which is its own
  // parent.
  while (!exists_following(probe)) {
    fs::path up = probe.parent_path();
    if (up.empty() || up == probe) break;
    probe = up;
  }
  if (probe.empty()) probe = ".";
  char* r = ::realpath(probe.c_str(), nullptr);
  if (!r) throw sys_error(errno, fmt::format("resolving {}", text::display(probe)));
  fs::path resolved(r);
  std::free(r);
  if (!fsutil::is_within(resolved, canon))
    throw Error::format(
        "env_file '{}' resolves outside the project: {} is not inside {}; refusing to write a "
        "secret there",
        text::lossy_utf8(env_file), text::display(resolved), text::display(canon));
  return target;
}

// --- Reading ---

std::optional<Secret> read_regular_file(const fs::path& path) {
  // A missing file, a link, a read error and invalid UTF-8 all look alike to the caller;
  // read_text_or_throw tells them apart.
  int raw = -1;
  if (open_regular(path, raw).what != Opened::Ok) return std::nullopt;
  fsutil::UniqueFd fd(raw);
  Secret content;
  if (read_all(fd.get(), content) != 0) return std::nullopt;
  if (!text::valid_utf8(content.view())) return std::nullopt;
  return content;
}

// A name with an empty value counts as present. A path that resolve refuses counts as not having
// the name.
bool has(const fs::path& project, std::string_view env_file, std::string_view name) {
  try {
    fs::path target = resolve(project, env_file);
    auto content = read_regular_file(target);
    if (!content) return false;
    bool found = false;
    for_each_line(content->view(), [&](std::string_view line) {
      if (found) return;
      if (auto e = parse_line(line); e && e->key == name) found = true;
    });
    return found;
  } catch (const Error&) {
    return false;
  }
}

std::optional<Secret> read_value(const fs::path& project, std::string_view env_file,
                                 std::string_view name) {
  try {
    fs::path target = resolve(project, env_file);
    struct stat st {};
    // Comes before the git query, so a missing file costs no git process; open_regular repeats the
    // test on what is really opened.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (git_trackedness(project, target)) return std::nullopt;
    // The owner is checked on the descriptor that is read, not on the path.
    int raw = -1;
    OpenResult r = open_regular(target, raw);
    if (r.what != Opened::Ok) return std::nullopt;
    fsutil::UniqueFd fd(raw);
    if (r.st.st_uid != ::geteuid()) return std::nullopt;
    Secret content;
    if (read_all(fd.get(), content) != 0 || !text::valid_utf8(content.view())) return std::nullopt;
    std::optional<Secret> value;
    for_each_line(content.view(), [&](std::string_view line) {
      // The first assignment wins, matching upsert, which puts the new value there and drops later
      // ones.
      if (value) return;
      if (auto e = parse_line(line); e && e->key == name) value = std::move(e->value);
    });
    return value;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// --- Writing ---

fs::path write(const fs::path& project, std::string_view env_file, std::string_view name,
               const Secret& value) {
  std::string rel = normalize(env_file);
  fs::path target = resolve(project, env_file);
  // upsert reads the whole file and writes it all back, so both must happen under one lock: of two
  // writers side by side, the later could otherwise drop the line the earlier added.
  return fsutil::with_lock_elsewhere(target,
                                     [&] { return upsert(project, rel, name, value, target); });
}

fs::path upsert(const fs::path& project, std::string_view rel, std::string_view name,
                const Secret& value, const fs::path& target) {
  const std::string symlink =
      fmt::format("{} is a symlink; refusing to write a secret through it", text::display(target));
  const std::string not_regular = fmt::format(
      "{} is not a regular file; refusing to write a secret there", text::display(target));
  // Tested before git is asked, so a link is reported as a link; the open below refuses one that
  // appears later.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error(symlink);

  // In another user's checkout git would refuse on its own terms; the person
  // is better served by hearing whose tree it is.
  owned_git_root(project);
  if (git_trackedness(project, target))
    throw Error::format(
        "{} is tracked by git, so .gitignore cannot keep it out of the next commit. Run `git rm "
        "--cached {}` (keeps the local file) and re-run.",
        text::display(target), rel);

  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Error(not_regular);
  // Describes the very file read into `old`, for the no-change test further down, and stays zero
  // when the file is missing.
  struct stat opened {};
  std::optional<Secret> old = read_text_or_throw(target, symlink, not_regular, &opened);

  Secret content;
  bool replaced = false;
  auto put_line = [&] {
    content.append(name);
    content.push_back('=');
    content.append(quote(value.view()).view());
    content.push_back('\n');
  };
  if (old) {
    // The new line takes the place of the first assignment and later ones vanish: setting A to 9
    // in lines A=1, B=2, A=3 leaves A=9, B=2. Other lines are copied, CRLF endings becoming plain
    // feeds.
    for_each_line(old->view(), [&](std::string_view line) {
      if (auto e = parse_line(line); e && e->key == name) {
        if (!replaced) put_line();
        replaced = true;
        return;
      }
      content.append(line);
      content.push_back('\n');
    });
  }
  if (!replaced) put_line();

  // Must come before the write: it throws when git would not ignore the file, and the env file is
  // then still untouched.
  ensure_gitignore(project, rel);
  // A file that already says exactly this, privately, is left alone: the
  // rewrite would change nothing but its time stamp (which wakes the file
  // watchers of dev servers) and cost a sync to disk on every delivery.
  if (old && old->view() == content.view() && (opened.st_mode & 07777) == 0600 &&
      opened.st_uid == ::geteuid() && opened.st_nlink == 1)
    return target;
  with_context(fmt::format("writing {}", text::display(target)),
               [&] { fsutil::write_atomic_private_bytes(target, content.view()); });
  return target;
}

// --- Git ---

process::Command git_cmd(const fs::path& dir) {
  // The child gets this process's environment without GIT_ variables. GIT_DIR or GIT_INDEX_FILE,
  // which may be set inside a git hook, would aim git at another repository or index than the one
  // at `dir`.
  process::Command c;
  c.program = "git";
  c.args = {"-C", dir.native()};
  std::vector<std::string> env;
  for (std::string& e : process::environment()) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    // `name` points into `e`, so it is tested before `e` is moved away.
    if (text::starts_with(text::lossy_utf8(name), "GIT_")) continue;
    env.push_back(std::move(e));
  }
  c.env = std::move(env);
  return c;
}

// Finds the nearest directory upwards, `start` included, with a .git entry, whoever owns it. The
// result is spelled as a leading part of `start`, which relative_to relies on.
std::optional<fs::path> git_root(const fs::path& start) {
  fs::path dir = start;
  for (;;) {
    if (has_git_entry(dir)) return dir;
    fs::path up = dir.parent_path();
    if (up.empty() || up == dir) return std::nullopt;
    dir = up;
  }
}

// Walks up like git_root, but only through directories the user owns. None means no usable
// checkout was reached; a .git entry in another user's directory throws instead, and upsert calls
// this for that throw alone.
std::optional<fs::path> owned_git_root(const fs::path& start) {
  auto foreign = [](const fs::path& dir) {
    return Error::format(
        "{} is a git checkout owned by another user; refusing to write a secret into a tree "
        "whose .gitignore is not yours",
        text::display(dir));
  };
  fs::path dir = start;
  for (;;) {
    bool git = has_git_entry(dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      if (git) throw foreign(dir);
      return std::nullopt;
    }
    // A directory others may write to (or a sticky one such as /tmp) ends the
    // walk: whatever lies above is not the user's own tree.
    if ((st.st_mode & S_IWOTH) || (st.st_mode & S_ISVTX)) return std::nullopt;
    // World-writable and sticky directories have already ended the walk, so a .git in /tmp gives
    // none, not the foreign error.
    if (st.st_uid != ::geteuid()) {
      if (git) throw foreign(dir);
      return std::nullopt;
    }
    if (git) {
      // A refused root counts as no root, and ensure_gitignore then puts its rule in the project
      // directory.
      if (trust::refused_root(dir)) return std::nullopt;
      return dir;
    }
    fs::path up = dir.parent_path();
    if (up.empty() || up == dir) return std::nullopt;
    dir = up;
  }
}

// Outside a checkout nothing can be tracked, so git is not run. Exit codes 0 and 1 are the only
// answers accepted; anything else throws, because wrongly taking a file for untracked could put a
// secret into a commit.
bool git_trackedness(const fs::path& start, const fs::path& file) {
  auto root = git_root(start);
  if (!root) return false;
  auto rel = relative_to(file, *root);
  if (!rel)
    throw Error::format("checking whether {} is tracked in {}", text::display(file),
                        text::display(*root));
  process::Command c = git_cmd(*root);
  // --error-unmatch makes ls-files exit with 1 for a path not in the index, where it would
  // otherwise exit with 0 either way. --literal-pathspecs keeps a * or [ in the file name from
  // matching other files.
  for (const char* a : {"--literal-pathspecs", "ls-files", "--error-unmatch", "--"})
    c.arg(a);
  c.arg(rel->native());
  c.out = process::Io::Null;
  c.err = process::Io::Null;
  process::Status s;
  try {
    s = process::run(c).status;
  } catch (Error& e) {
    e.context(fmt::format(
        "cannot run git to determine whether {} is tracked; refusing to write a secret that "
        "might be committed",
        text::display(file)));
    throw;
  }
  if (s.signaled)
    throw Error::format(
        "cannot ask git whether {} is tracked: `git ls-files` was terminated; fix the repo and "
        "re-run; refusing to write a secret that might be committed",
        text::display(file));
  if (s.code == 0) return true;
  if (s.code == 1) return false;
  throw Error::format(
      "cannot ask git whether {} is tracked: `git ls-files` exited with status {}; fix the repo "
      "and re-run; refusing to write a secret that might be committed",
      text::display(file), s.code);
}

// For callers that want a plain answer: a failure to find out counts as tracked.
bool is_git_tracked(const fs::path& start, const fs::path& file) {
  try {
    return git_trackedness(start, file);
  } catch (const Error&) {
    return true;
  }
}

// Asks git itself, so nested .gitignore files, info/exclude and the user's global excludes count
// too, which gitignore_covers does not see.
Ignore git_check_ignore(const fs::path& root, const fs::path& target) {
  auto rel = relative_to(target, root);
  if (!rel) return Ignore::CannotTell;
  process::Command c = git_cmd(root);
  // --no-index makes git judge by the rules alone; by default check-ignore does not report a path
  // that is in the index.
  for (const char* a : {"check-ignore", "-q", "--no-index", "--"})
    c.arg(a);
  // check-ignore refuses --literal-pathspecs outright, yet reads a leading
  // ":" as pathspec magic; "./" keeps the path literal.
  c.arg("./" + rel->native());
  c.out = process::Io::Null;
  c.err = process::Io::Null;
  try {
    process::Status s = process::run(c).status;
    if (s.signaled) return Ignore::CannotTell;
    if (s.code == 0) return Ignore::Ignored;
    if (s.code == 1) return Ignore::NotIgnored;
    // Git exits with 128 on a fatal error, which must not pass for "not ignored".
    return Ignore::CannotTell;
  } catch (const Error&) {
    return Ignore::CannotTell;
  }
}

// --- .gitignore rules ---

namespace {

// "*" any run (a "/" included), "?" one character, anything else itself.
bool glob_match(std::string_view pat, std::string_view s) {
  // Only the latest * is remembered: `star` is its place in the pattern, `mark` the end of the
  // text it has taken. On a mismatch it takes one more character and matching resumes behind it.
  // With "*.env" on "a.env.x.env" the first ".env" fits but text remains, so the star grows until
  // it holds "a.env.x".
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  auto char_len = [](std::string_view t, size_t at) -> size_t {
    unsigned char c = static_cast<unsigned char>(t[at]);
    // The lead byte gives the length of a UTF-8 character, so ? and a growing * take whole
    // characters; the bound stops a cut-off sequence at the end of the text.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    return std::min(n, t.size() - at);
  };
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pat.size() && pat[p] == '?') {
      ++p;
      i += char_len(s, i);
    } else if (p < pat.size() && pat[p] == s[i]) {
      ++p;
      ++i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      mark += char_len(s, mark);
      i = mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*')
    ++p;
  return p == pat.size();
}

// Whether the content already ends with our own rule line for `rel`, with no
// negation after it. A rule with a slash never counts as covering, so without
// this every write would append the same two lines again.
bool holds_own_rule(std::string_view content, std::string_view rel) {
  // A ! line resets the answer even when it names another file. That costs at most one more copy
  // of the rule, which then stands last.
  bool ours = false;
  for_each_line(content, [&](std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line == rel)
      ours = true;
    else if (!line.empty() && line.front() == '!')
      ours = false;
  });
  return ours;
}

}  // namespace

bool gitignore_covers(std::string_view content, std::string_view rel) {
  // The last matching line wins, as in git: "*.env" followed by "!.env" leaves .env uncovered.
  // This is only a first estimate made from one file's text; ensure_gitignore has git confirm the
  // outcome.
  bool covered = false;
  for_each_line(content, [&](std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return;
    bool negated = line.front() == '!';
    if (negated) line.remove_prefix(1);
    // A pattern with a trailing slash matches directories only, so it says nothing about the file.
    if (!line.empty() && line.back() == '/') return;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    // A slash left after the leading one is stripped anchors the pattern to a path; such lines are
    // passed over, whether they ignore or re-include.
    if (line.find('/') != std::string_view::npos) return;
    if (glob_match(line, rel)) covered = !negated;
  });
  return covered;
}

bool add_rule_if_uncovered(const fs::path& gitignore, std::string_view rel) {
  const std::string symlink = fmt::format(
      "{} is a symlink; refusing to modify it (and cannot guarantee {} stays uncommitted)",
      text::display(gitignore), rel);
  struct stat st {};
  if (::lstat(gitignore.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error(symlink);
  std::optional<Secret> read = read_text_or_throw(
      gitignore, symlink,
      fmt::format("{} is not a regular file; refusing to modify it", text::display(gitignore)));
  std::string content = read ? std::string(read->view()) : std::string();
  if (gitignore_covers(content, rel) || holds_own_rule(content, rel)) return false;
  // Without this feed a last line such as "dist" would run into the appended text and stop being a
  // rule. The new rule goes last because later rules override earlier ones.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += rule_lines(rel);
  fsutil::write_atomic(gitignore, content);
  return true;
}

// Adds the rule without looking for an existing one; ensure_gitignore makes that test just before
// calling.
void append_rule(const fs::path& gitignore, std::string_view rel) {
  struct stat st {};
  if (::lstat(gitignore.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    throw Error::format("{} is a symlink; refusing to modify it", text::display(gitignore));
  auto read = read_regular_file(gitignore);
  std::string content = read ? std::string(read->view()) : std::string();
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += rule_lines(rel);
  fsutil::write_atomic(gitignore, content);
}

Error unverified(const fs::path& target) {
  return Error::format(
      "cannot ask git whether {} is ignored (git is not runnable here, or this repo is in a state "
      "it refuses), so the ignore rule cannot be verified. Install git, or fix the repo, and "
      "re-run; refusing to write a secret that might be committed.",
      text::display(target));
}

bool ensure_gitignore(const fs::path& project, std::string_view rel) {
  // `root` is the checkout git is asked about, whoever owns it; `base` is where the rule is
  // written, the user's own top directory or else the project. The result says whether a
  // .gitignore was changed, and is false without a checkout.
  auto root = git_root(project);
  if (!root) return false;
  fs::path base = owned_git_root(project).value_or(project);
  bool changed = add_rule_if_uncovered(base / ".gitignore", rel);

  fs::path target = project / rel;
  auto ignored = [&] {
    switch (git_check_ignore(*root, target)) {
      case Ignore::Ignored:
        return true;
      // No answer is not taken for a no or a yes; the throw stops upsert before it writes the
      // secret.
      case Ignore::CannotTell:
        throw unverified(target);
      case Ignore::NotIgnored:
        break;
    }
    return false;
  };
  // Take a checkout /r, a project /r/app and `rel` sub/.env: the rule in /r/.gitignore means
  // /r/sub/.env and misses /r/app/sub/.env, so the steps below are needed. A plain .env rule
  // matches at any depth and usually ends here.
  if (ignored()) return changed;
  // A rule with a slash is anchored at the checkout's top and misses a project
  // below it; the project's own .gitignore matches where the top one did not.
  fs::path own = project / ".gitignore";
  if (!same_path(own, base / ".gitignore")) {
    // The call stands left of ||, so an earlier change cannot short-circuit it away.
    changed = add_rule_if_uncovered(own, rel) || changed;
    auto again = read_regular_file(own);
    // A view into `again`, which must stay alive while `now` is used.
    std::string_view now = again ? again->view() : std::string_view();
    if (!gitignore_covers(now, rel) && !holds_own_rule(now, rel)) {
      append_rule(own, rel);
      changed = true;
    }
  }
  // Git is asked once more because the project's own .gitignore may have settled it; if not, the
  // throw leaves the edited .gitignore files in place but no secret written.
  if (ignored()) return changed;
  throw Error::format(
      "git still does not ignore {} after updating .gitignore (a nested rule re-includes it); "
      "refusing to write a secret there",
      text::display(target));
}

}  // namespace bramblekey::envfile
