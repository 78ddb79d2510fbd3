// The registration check's search for the identity marker through a whole
// host image, handed over in pieces: the marker it finds is the first
// well-formed one in the image, as a plain search of the whole image finds
// it, wherever the pieces cut the image, and once it has found one the check
// reads at most one marker's length and a piece further. The report that
// shows the marker's texts holds for a reader as in check_manifest.
//
// The first two bytes choose the sizes of the pieces, in turn (a long image
// comes in no more than a few thousand pieces); the rest is the image, where
// 0xF5 N stands for the byte before it (N+1)*16 more times and 0xF6 N for
// N+1 marker prefixes, so that long fields and many cut-off markers come
// from small inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check_system.h"

namespace {

struct Found {
  std::string name, app, version, company;
  std::size_t at = 0;   // where its prefix begins
  std::size_t end = 0;  // just after its NUL
};

// The marker whose object starts at `at`, read from the whole image.
std::optional<Found> marker_at(std::string_view image, std::size_t at) {
  const std::string_view object = image.substr(at);
  Found found;
  std::size_t i = 0;
  const auto literal = [&](std::string_view word) {
    if (object.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  const auto string = [&](std::string& field) {
    if (i >= object.size() || object[i] != '"') return false;
    std::size_t k = i + 1;
    for (;;) {
      if (k >= object.size()) return false;
      const auto c = static_cast<unsigned char>(object[k]);
      if (c == '"') break;
      if (k > check::marker_object_limit || c < 0x20) return false;
      k += c == '\\' ? 2 : 1;
    }
    try {
      field = json::parse(object.substr(i, k + 1 - i)).as_string();
    } catch (const json::ParseError&) {
      return false;
    }
    i = k + 1;
    return true;
  };
  if (!(literal("{\"name\": ") && string(found.name) && literal(", \"app\": ") && string(found.app) &&
        literal(", \"version\": ") && string(found.version) && literal(", \"company\": ") && string(found.company) &&
        literal("}") && literal(std::string_view("\0", 1))))
    return std::nullopt;
  found.end = at + i;
  return found;
}

// Every place, one after the other, where the prefix stands.
std::optional<Found> first_marker(std::string_view image) {
  const std::string_view prefix = check::marker_prefix;
  for (std::size_t at = 0; at + prefix.size() <= image.size(); ++at) {
    if (image[at] != prefix[0] || image.compare(at, prefix.size(), prefix) != 0) continue;
    if (auto found = marker_at(image, at + prefix.size())) {
      found->at = at;
      return found;
    }
  }
  return std::nullopt;
}

std::size_t piece_size(unsigned selector) {
  if (selector < 64) return selector + 1;           // 1..64
  if (selector < 128) return (selector - 63) * 37;  // 37..2368
  return 4096 + (selector - 128) * 512;             // 4 KiB..68 KiB, past the 64 KiB of a real read
}

// An image grows no further once it is this large, so that every input is quick to try.
constexpr std::size_t image_limit = 512 * 1024;

// The image an input describes: its bytes as they stand, except that 0xF5 n
// repeats the image's last byte ('a' at the start) 16 * (n + 1) times and
// 0xF6 n writes the marker prefix n + 1 times, so that short inputs reach
// long runs of near matches.
std::string expand(std::string_view recipe) {
  std::string image;
  for (std::size_t i = 0; i < recipe.size() && image.size() < image_limit; ++i) {
    const auto c = static_cast<unsigned char>(recipe[i]);
    if ((c == 0xF5 || c == 0xF6) && i + 1 < recipe.size()) {
      const std::size_t n = static_cast<unsigned char>(recipe[++i]) + 1;
      if (c == 0xF5) image.append(n * 16, image.empty() ? 'a' : image.back());
      else
        for (std::size_t k = 0; k < n; ++k) image += check::marker_prefix;
    } else {
      image += recipe[i];
    }
  }
  return image;
}

const std::string host = "/opt/fuzz/native_host";

// The host's line of the report: "path: HOST (executable; ...)", what follows "executable; ".
std::string host_state(const check::BrowserReport& report) {
  const std::string start = "path: " + host + " (executable; ";
  for (const auto& detail : report.details)
    if (detail.compare(0, start.size(), start) == 0 && detail.back() == ')')
      return detail.substr(start.size(), detail.size() - start.size() - 1);
  fuzz::fail(__FILE__, __LINE__, "host_state", "the report has no line for the host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string image = expand(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  // No more than a few thousand pieces: a long image comes in longer ones.
  const std::size_t least = image.size() / 4096;
  const std::size_t first = std::max(least, piece_size(data[0]));
  const std::size_t second = data[1] == 0 ? first : std::max(least, piece_size(data[1]));
  const std::optional<Found> expected = first_marker(image);

  check::Build build = fuzz::check_build();
  check::Options options;
  options.name = build.manifest_name;  // the manifest's name stays while the build's follows the marker
  fuzz::CheckSystem fake;
  fake.pieces = {first, second};
  const auto places = check::lookup_order(check::System::Linux, "chrome", options.name, fake.platform().get_env);
  fake.files[places.front().path] =
      "{\"name\": \"" + options.name + "\", \"description\": \"d\", \"type\": \"stdio\", \"path\": \"" + host +
      "\", \"allowed_origins\": [\"chrome-extension://" + build.chrome_ids.front() + "/\"]}";
  fake.files[host] = image;
  fake.executables.insert(host);

  // Once as the build the marker names, once as another: the report shows
  // the marker's app and version, then its name and company.
  for (const bool ours : {true, false}) {
    if (expected) {
      build.manifest_name = ours ? expected->name : expected->name + "~";
      build.company_name = expected->company;
    }
    fake.handed.clear();
    const check::BrowserReport report = check::check_browser(fake.platform(), build, options, "chrome");
    fuzz::check_report(report, build, options);  // the marker's texts are printed too
    const std::string state = host_state(report);
    const std::string word = check::verdict_word(report.verdict);
    std::string wanted;
    if (!expected) wanted = "NOT a host of this build (no identity marker)";
    else if (ours) wanted = "a host of this build: " + expected->app + " " + expected->version;
    else wanted = "a host of ANOTHER build: " + expected->name + ", " + expected->company;
    const std::string at = expected ? " (the marker at " + std::to_string(expected->at) + ")" : "";
    FUZZ_CHECK(state == wanted, "the check finds " + fuzz::shown(state) + ", the plain search " + fuzz::shown(wanted) +
                                    at + " in pieces of " + std::to_string(first) + " and " + std::to_string(second) +
                                    " of " + fuzz::shown(image));
    if (expected && ours)
      FUZZ_CHECK(report.verdict == check::Verdict::ok || report.verdict == check::Verdict::bad_log,
                 "a host of this build is " + word + ": " + fuzz::shown(report.reason));
    else FUZZ_CHECK(report.verdict == check::Verdict::bad_host, "not a host of this build, but " + word);
    // The search stops soon after the marker: it may wait for a whole
    // marker's length before it tries one, and the piece it is in is read whole.
    const std::uint64_t read = fake.handed[host];
    const std::size_t prefix = std::string_view(check::marker_prefix).size();
    const std::size_t bound =
        expected
            ? std::max(expected->end, expected->at + prefix + check::marker_object_limit + 2) + std::max(first, second)
            : 0;
    FUZZ_CHECK(expected ? read <= std::min<std::uint64_t>(bound, image.size()) : read == image.size(),
               "the check read " + std::to_string(read) + " bytes of an image of " + std::to_string(image.size()) + at);
  }
  return 0;
}
