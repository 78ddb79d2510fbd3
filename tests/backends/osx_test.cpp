// The macOS back end through its seams: a temporary applications folder
// filled with plistlib bundles, and a fake table of platform calls.
#include "osx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "discovery.h"
#include "support/osx/fixtures.h"
#include "support/test_support.h"

namespace discovery {
// GoogleTest finds this printer by argument-dependent lookup, so it must stand in the namespace of
// ProtocolRecord. A failed comparison then shows {5.1, dav5} instead of raw bytes.
void PrintTo(const ProtocolRecord& r, std::ostream* os) { *os << "{" << r.version << ", " << r.protocol << "}"; }
}  // namespace discovery

namespace {

using discovery::ProtocolList;
using test_support::TempDir;

// The prefix that entry names are matched against, letter for letter and with its final dot: the
// cases below expect "Kestrix.Lumbroo.app" and an all-lower-case name to be passed over.
const std::string MASK = "Kestrix.Lumbrook.";

// ---- Bundles ---------------------------------------------------------------

std::string info(const std::string& scheme, const std::string& version) {
  // Both arguments are pasted in unescaped, so they must be valid inside a JSON string. An empty
  // version still writes the CFBundleVersion key, which is a different case from leaving the key
  // out.
  return R"({"CFBundleIdentifier": "com.example.opener", "CFBundleURLTypes": [{"CFBundleURLName": "Opener", "CFBundleURLSchemes": [")" +
         scheme + R"("]}], "CFBundleVersion": ")" + version + R"("})";
}

// One entry of the applications folder. `form`: "xml" or "binary" (plistlib
// writes `content`, JSON), "text" (`content` is the file itself), "none" (a
// bundle folder without Info.plist), "file" (the entry is a plain file).
struct Bundle {
  std::string name;
  std::string form;
  std::string content;
};

// Writes the bundles into `folder`; returns the plistlib jobs to run.
std::string lay_out(const std::filesystem::path& folder, const std::vector<Bundle>& bundles) {
  // The jobs are a comma-separated run of JSON objects without the outer brackets, so that callers
  // can join several layouts into one list. The caller adds the brackets and hands the list to
  // osx_fixtures::write.
  std::string jobs;
  std::filesystem::create_directories(folder);
  for (const auto& b : bundles) {
    const auto plist = folder / b.name / "Contents" / "Info.plist";
    if (b.form == "xml" || b.form == "binary") {
      // Nothing is written for these two forms yet: the property list is missing until the caller
      // has run the jobs.
      jobs += (jobs.empty() ? "" : ", ") + osx_fixtures::plistlib_job(plist.string(), b.form, b.content);
    } else if (b.form == "text") {
      std::filesystem::create_directories(plist.parent_path());
      // The content reaches the disk byte for byte, which lets a case supply a damaged list that
      // plistlib would not produce.
      test_support::write_file(plist, b.content);
    } else if (b.form == "none") {
      std::filesystem::create_directories(folder / b.name / "Contents");
    } else {
      // Every form not named above ends here, so a misspelled form quietly becomes a plain file.
      test_support::write_file(folder / b.name, "not a bundle");
    }
  }
  return jobs;
}

// Keeps the order of the table, because the expected records depend on which bundle is found
// first.
std::vector<std::string> names_of(const std::vector<Bundle>& bundles) {
  std::vector<std::string> names;
  for (const auto& b : bundles) names.push_back(b.name);
  return names;
}

// Covers which entries are taken and which version of a scheme is kept. In the "higher version"
// case dav5 is met as 5.1.0, 5.10.0 and 5.9: the parts compare as numbers, so 5.10.0 is kept, and
// dav5 still comes before dav6 because its first bundle did. For major version "5", a bare "5"
// counts, while "50.1" and an empty version do not.
TEST(OsxBundles, ScanTakesSchemesAndVersionsByTheRules) {
  // All four names begin with the prefix, so a case that uses them is decided by content and
  // order, not by the name.
  const std::string A = MASK + "a.app", B = MASK + "b.app", C = MASK + "c.app", D = MASK + "d.app";
  // A valid URL type list without the surrounding braces, for the cases in which only the version
  // is missing or has the wrong type.
  const std::string urls = R"("CFBundleURLTypes": [{"CFBundleURLSchemes": ["dav5"]}])";
  const ProtocolList good_only = {{"5.1", "dav5"}};
  struct Case {
    const char* name;
    std::vector<Bundle> bundles;  // listed in this order
    ProtocolList expected;
  };
  // The skip cases put the bad bundle, with a version that would win, before a good one.
  auto skipped = [&](const char* name, const char* form, const std::string& content) {
    // Both ways of going wrong show up: a bad bundle that is accepted adds or replaces a record,
    // and one that stops the scan loses the 5.1 record of the good bundle after it.
    return Case{name, {{A, form, content}, {B, "xml", info("dav5", "5.1")}}, good_only};
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"XML form", {{A, "xml", info("dav10", "5.21.6001.0")}}, {{"5.21.6001.0", "dav10"}}},
      {"binary form", {{A, "binary", info("dav10", "5.21.6001.0")}}, {{"5.21.6001.0", "dav10"}}},
      {"both forms, records in first-found order",
       {{B, "binary", info("dav6", "5.2")}, {A, "xml", info("dav5", "5.1")}},
       {{"5.2", "dav6"}, {"5.1", "dav5"}}},
      {"no entry with the prefix",
       {{"Other.app", "xml", info("dav5", "5.1")},
        {"Kestrix.Lumbroo.app", "xml", info("dav5", "5.1")},
        {"X" + MASK + "app", "xml", info("dav5", "5.1")}},
       {}},
      {"prefix in another letter case",
       {{"kestrix.lumbrook.dav5.app", "xml", info("dav5", "5.1")},
        {"KESTRIX.LUMBROOK.dav5.app", "binary", info("dav5", "5.1")}},
       {}},
      {"the prefix alone is a name", {{MASK, "xml", info("dav5", "5.1")}}, good_only},
      {"higher version wins and keeps the first position",
       {{A, "xml", info("dav5", "5.1.0")},
        {B, "xml", info("dav6", "5.3")},
        {C, "binary", info("dav5", "5.10.0")},
        {D, "xml", info("dav5", "5.9")}},
       {{"5.10.0", "dav5"}, {"5.3", "dav6"}}},
      {"equal versions keep the first", {{A, "xml", info("dav5", "5.1")}, {B, "xml", info("dav5", "5.1.0")}}, good_only},
      {"another major version",
       {{A, "xml", info("dav5", "6.0.1")},
        {B, "xml", info("dav6", "50.1")},
        {C, "xml", info("dav7", "")},
        {D, "xml", info("dav8", "5")}},
       {{"5", "dav8"}}},
      {"a non-numeric part stays and shadows later bundles",
       {{A, "xml", info("dav5", "5.2b")}, {B, "xml", info("dav5", "5.9")}},
       {{"5.2b", "dav5"}}},
      {"a non-numeric part is skipped when the scheme is known",
       {{A, "xml", info("dav5", "5.1")}, {B, "xml", info("dav5", "5.3b")}, {C, "xml", info("dav5", "5.2")}},
       {{"5.2", "dav5"}}},
      skipped("missing Info.plist", "none", ""),
      skipped("entry that is a plain file", "file", ""),
      skipped("not a property list", "text", "hello"),
      skipped("damaged binary list", "text", "bplist00\xd1\x01\x02 and then nothing"),
      skipped("missing CFBundleURLTypes", "xml", R"({"CFBundleVersion": "5.9"})"),
      skipped("missing CFBundleVersion", "xml", "{" + urls + "}"),
      skipped("empty CFBundleURLTypes", "xml", R"({"CFBundleURLTypes": [], "CFBundleVersion": "5.9"})"),
      skipped("empty CFBundleURLSchemes", "binary",
              R"({"CFBundleURLTypes": [{"CFBundleURLSchemes": []}], "CFBundleVersion": "5.9"})"),
      skipped("first URL type not a dictionary", "xml",
              R"({"CFBundleURLTypes": [["dav5"], {"CFBundleURLSchemes": ["dav5"]}], "CFBundleVersion": "5.9"})"),
      skipped("first URL type without CFBundleURLSchemes", "xml",
              R"({"CFBundleURLTypes": [{"CFBundleURLName": "x"}, {"CFBundleURLSchemes": ["dav5"]}], "CFBundleVersion": "5.9"})"),
      skipped("CFBundleURLSchemes a single text", "xml",
              R"({"CFBundleURLTypes": [{"CFBundleURLSchemes": "dav5"}], "CFBundleVersion": "5.9"})"),
      skipped("scheme that is not text", "xml",
              R"({"CFBundleURLTypes": [{"CFBundleURLSchemes": [5]}], "CFBundleVersion": "5.9"})"),
      skipped("CFBundleVersion that is not text", "binary", "{" + urls + R"(, "CFBundleVersion": 5})"),
      skipped("root that is not a dictionary", "xml", R"(["dav5", "5.9"])"),
  };
  // clang-format on
  TempDir dir;
  // The jobs of all cases are gathered first, so that one call of osx_fixtures::write makes every
  // property list. Each case has a folder named by its index, which keeps equal bundle names
  // apart.
  std::string jobs;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::string more = lay_out(dir.path() / std::to_string(k), cases[k].bundles);
    // A layout without jobs adds nothing, since a stray comma would break the JSON list.
    if (!more.empty()) jobs += (jobs.empty() ? "" : ", ") + more;
  }
  osx_fixtures::write("[" + jobs + "]");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const auto folder = dir.path() / std::to_string(k);
    // The names are passed in table order instead of being read from the folder, whose listing
    // order is not specified; the first-found cases rely on this.
    EXPECT_EQ(osx::collect_protocols(names_of(cases[k].bundles), folder, "5", MASK), cases[k].expected);
  }
}

// Runs the whole path on a real folder: listing, prefix filter, reading and version choice. Of the
// five entries, two should remain: one of the others has major version 4, one lacks the prefix and
// one has no Info.plist.
TEST(OsxBundles, GetProtocolsListsTheFolderItself) {
  TempDir dir;
  const std::vector<Bundle> bundles = {
      {MASK + "dav5.app", "xml", info("dav5", "5.3")},
      {MASK + "dav6.app", "binary", info("dav6", "5.1")},
      {MASK + "old.app", "xml", info("dav4", "4.0")},
      {"Unrelated.app", "xml", info("dav7", "5.0")},
      {MASK + "empty.app", "none", ""},
  };
  osx_fixtures::write("[" + lay_out(dir.path(), bundles) + "]");
  ProtocolList got = osx::get_protocols("5", MASK, dir.path());
  // The order is the system's listing order; it is what collect_protocols gets.
  EXPECT_EQ(got, osx::collect_protocols(osx::list_entries(dir.path()), dir.path(), "5", MASK));
  // Sorting by scheme makes the comparison with fixed records independent of the listing order.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.protocol < b.protocol; });
  EXPECT_EQ(got, (ProtocolList{{"5.3", "dav5"}, {"5.1", "dav6"}}));
  // The listing itself filters nothing: all five entries come back, the unrelated and the empty
  // bundle included.
  EXPECT_EQ(osx::list_entries(dir.path()).size(), bundles.size());
}

// A folder that is missing and a path that is a plain file must both raise an error, so that
// neither can be mistaken for a folder without openers.
TEST(OsxBundles, AFolderThatCannotBeListedIsThrown) {
  TempDir dir;
  EXPECT_THROW(osx::get_protocols("5", MASK, dir.path() / "missing"), std::filesystem::filesystem_error);
  test_support::write_file(dir.path() / "file", "x");
  EXPECT_THROW(osx::get_protocols("5", MASK, dir.path() / "file"), std::filesystem::filesystem_error);
  EXPECT_EQ(osx::APPLICATIONS_FOLDER, "/Applications");
}

// ---- Fake platform table ---------------------------------------------------

enum class Answer {
  application,             // a default application
  none,                    // no application, no error
  none_with_error,         // no application, an error handed back
  application_with_error,  // both an application and an error handed back
  throws,                  // the call fails
  error_then_throws,       // an error is stored, then the call fails
  string_fails,            // the CF string cannot be made
  url_fails,               // the URL cannot be made
};

// Hands out distinct addresses and checks that each is released exactly once.
struct FakeState {
  std::map<std::string, Answer> answers;    // by scheme; a missing scheme has no application
  std::map<const void*, std::string> live;  // object -> the text it was made of
  std::set<const void*> released;
  int creates = 0;
  int releases = 0;
  // Misuse is noted here and not thrown, because an exception from a fake call would look like a
  // platform failure to the code under test. TearDown reports it.
  std::vector<std::string> problems;
  std::vector<std::string> asked;  // texts given to create_string
  // A set, so repeated calls with the same value leave one element and a single differing call
  // shows.
  std::set<std::uint32_t> roles;
};
// The platform table holds plain function pointers, which carry no state, so the fakes reach the
// current test's state through this pointer. It is set only between SetUp and TearDown.
FakeState* fake = nullptr;
// Only the addresses of these bytes are used, as object identities; their contents are never read
// or written.
char arena[1 << 12];
std::size_t next_object = 0;

const void* make(const std::string& text) {
  // The index wraps after 4096 objects and is not reset between tests. Addresses stay distinct as
  // long as no object is still live when its byte comes round again.
  const void* object = &arena[next_object++ % sizeof arena];
  fake->live[object] = text;
  ++fake->creates;
  return object;
}

Answer answer_for(const std::string& text) {
  // Drops the final ":" of the text, so "ms-word:" is looked up as "ms-word".
  const std::string scheme = text.substr(0, text.size() - 1);
  const auto it = fake->answers.find(scheme);
  return it == fake->answers.end() ? Answer::none : it->second;
}

osx::CFStringRef fake_create_string(const char* utf8) {
  // Recorded before the failure check, so a scheme whose string cannot be made still counts as
  // asked.
  fake->asked.push_back(utf8);
  if (answer_for(utf8) == Answer::string_fails) return nullptr;
  return static_cast<osx::CFStringRef>(make(utf8));
}

// The URL object takes over the text of its string, which is how the later default-application
// call can still tell which scheme is meant.
osx::CFURLRef fake_create_url(osx::CFStringRef text) {
  const auto it = fake->live.find(text);
  if (it == fake->live.end()) {
    fake->problems.push_back("URL made of an object that is not live");
    return nullptr;
  }
  // The string is live at this point, so the caller has to release it although it got no URL.
  if (answer_for(it->second) == Answer::url_fails) return nullptr;
  return static_cast<osx::CFURLRef>(make(it->second));
}

osx::CFURLRef fake_copy_default_application(osx::CFURLRef url, std::uint32_t roles, osx::CFErrorRef* error) {
  fake->roles.insert(roles);
  const auto it = fake->live.find(url);
  // The caller must pass an error slot, and it must hold null: a leftover value could be taken for
  // an error of this call.
  if (it == fake->live.end() || error == nullptr || *error != nullptr) {
    fake->problems.push_back("asked with a dead URL or without an empty error slot");
    return nullptr;
  }
  // The error is a counted object like the others, so the code under test has to release it, also
  // when an application is returned with it.
  auto new_error = [&] { *error = static_cast<osx::CFErrorRef>(const_cast<void*>(make("error"))); };
  switch (answer_for(it->second)) {
    case Answer::application: return static_cast<osx::CFURLRef>(make("application"));
    case Answer::none_with_error: new_error(); return nullptr;
    case Answer::application_with_error: new_error(); return static_cast<osx::CFURLRef>(make("application"));
    case Answer::throws: throw std::runtime_error("LaunchServices failed");
    // The slot is filled before the throw, so a caller that releases the error only after a normal
    // return leaves it live.
    case Answer::error_then_throws: new_error(); throw std::runtime_error("LaunchServices failed");
    // Reached for Answer::none. The string and URL failures never get this far, because no live
    // URL exists for them.
    default: return nullptr;
  }
}

void fake_release(osx::CFTypeRef object) {
  // An object leaves `live` at its first release, so a second release, or one of an address never
  // handed out, is noted as a problem.
  if (fake->live.erase(object) == 0) fake->problems.push_back("release of an object that is not live");
  ++fake->releases;
}

const osx::Platform fake_platform{&fake_create_string, &fake_create_url, &fake_copy_default_application, &fake_release};
// The null entry stands for a default-application call that could not be bound; the other calls
// work.
const osx::Platform unbound_platform{&fake_create_string, &fake_create_url, nullptr, &fake_release};

class OsxSchemes : public ::testing::Test {
 protected:
  void SetUp() override { fake = &state; }
  void TearDown() override {
    // GoogleTest evaluates the streamed text only when the check fails, so front() here and
    // begin() below are not reached on empty containers.
    EXPECT_TRUE(state.problems.empty()) << state.problems.front();
    EXPECT_TRUE(state.live.empty()) << state.live.size() << " objects not released, one made of '"
                                    << state.live.begin()->second << "'";
    // Catches what the live map alone would not: a surplus release raises this count even though
    // nothing is left live.
    EXPECT_EQ(state.creates, state.releases);
    fake = nullptr;
  }
  FakeState state;
};

TEST_F(OsxSchemes, EachSchemeIsAskedAndAnsweredOnItsOwn) {
  std::map<std::string, Answer> all;
  // Built from the scheme table itself, while the expected list is written out, so a change to the
  // table makes the first case fail.
  for (auto s : discovery::OFFICE_URI_SCHEMES) all[std::string(s)] = Answer::application;
  struct Case {
    const char* name;
    std::map<std::string, Answer> answers;
    std::vector<std::string> expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"every scheme answered", all,
       {"ms-word", "ms-powerpoint", "ms-excel", "ms-visio", "ms-access", "ms-project", "ms-publisher", "ms-spd",
        "ms-infopath"}},
      {"none answered", {}, {}},
      {"each kind of answer and failure",
       {{"ms-word", Answer::application},
        {"ms-powerpoint", Answer::none_with_error},
        {"ms-excel", Answer::application_with_error},
        {"ms-visio", Answer::throws},
        {"ms-access", Answer::error_then_throws},
        {"ms-project", Answer::string_fails},
        {"ms-publisher", Answer::url_fails},
        {"ms-spd", Answer::application},
        {"ms-infopath", Answer::none}},
       {"ms-word", "ms-excel", "ms-spd"}},
      {"only the last one answered", {{"ms-infopath", Answer::application}, {"ms-word", Answer::throws}}, {"ms-infopath"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the answers and the asked texts start afresh for each case; the create and release
    // counts and the roles run on through the whole test.
    state.answers = c.answers;
    state.asked.clear();
    // The result follows the order of the scheme table, not that of the answers: ms-word, ms-excel
    // and ms-spd remain from the mixed case.
    EXPECT_EQ(osx::get_supported_schemes(fake_platform), c.expected);
    std::vector<std::string> every;
    for (auto s : discovery::OFFICE_URI_SCHEMES) every.push_back(std::string(s) + ":");
    // Each scheme is asked exactly once and in table order, which shows that a failure at one
    // scheme does not end the loop.
    EXPECT_EQ(state.asked, every);
    // Checked in each case as well as in TearDown, so that a leak is reported under the name of
    // the case that caused it.
    EXPECT_TRUE(state.live.empty()) << state.live.size() << " objects not released";
  }
  // One element after all cases: every call passed the same roles value, with all 32 bits set.
  EXPECT_EQ(state.roles, (std::set<std::uint32_t>{0xFFFFFFFFu}));
}

TEST_F(OsxSchemes, OneCheckReleasesWhatItMadeOnEveryPath) {
  struct Case {
    Answer answer;
    const char* name;
    int result;  // 1 true, 0 false, -1 throws
    int creates;
  };
  // The last number counts string, URL, application and error as far as each was made. A plain
  // application makes 3, an application with an error 4, no answer 2, and a failed URL leaves just
  // the string, 1.
  const std::vector<Case> cases = {
      {Answer::application, "application", 1, 3},
      {Answer::none, "none", 0, 2},
      {Answer::none_with_error, "none with an error", 0, 3},
      {Answer::application_with_error, "application with an error", 1, 4},
      {Answer::throws, "throws", -1, 2},
      {Answer::error_then_throws, "error, then throws", -1, 3},
      {Answer::string_fails, "no string", -1, 0},
      {Answer::url_fails, "no URL", -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.answers = {{"ms-word", c.answer}};
    // The count runs on over the cases, so each one is measured from its own start.
    const int before = state.creates;
    if (c.result < 0) {
      // Any standard exception will do: the single check reports a failure by throwing, while
      // get_supported_schemes above leaves the scheme out.
      EXPECT_THROW(osx::is_scheme_supported("ms-word", fake_platform), std::exception);
    } else {
      EXPECT_EQ(osx::is_scheme_supported("ms-word", fake_platform), c.result == 1);
    }
    EXPECT_EQ(state.creates - before, c.creates);
    // Holds after a throw too, so whatever was made before the failure has been released on the
    // way out.
    EXPECT_EQ(state.creates, state.releases);
  }
}

TEST_F(OsxSchemes, AFailedBindFailsEveryCheck) {
  state.answers = {{"ms-word", Answer::application}};
  EXPECT_THROW(osx::is_scheme_supported("ms-word", unbound_platform), std::runtime_error);
  // The list turns the same failure into "not supported" for every scheme and returns empty
  // instead of throwing.
  EXPECT_EQ(osx::get_supported_schemes(unbound_platform), std::vector<std::string>{});
  // The missing call is noticed before the first string is made, so there is nothing to release.
  EXPECT_EQ(state.creates, 0);
}

}  // namespace
