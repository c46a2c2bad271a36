// Zip upload deploys through the real binary, uploads sent by curl's
// command line: the stored archive and its deployment, every refusal, and
// nothing left behind when the insert fails.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/api/source_deploy_fixture.h"
#include "tests/support/zip_forge.h"

namespace quorvel::sourcedeploy {
namespace {

using testsupport::forgeZip;
using testsupport::ForgedEntry;

// Lists directory entries other than "." and "..". A directory that cannot be opened gives an
// empty list, so the "nothing left behind" checks also pass if the directory was never made.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

// Returns the permission bits, including setuid, setgid and sticky. It returns 0 when stat fails,
// so a missing file fails its mode check instead of throwing.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct Upload {
  long status = 0;
  nlohmann::json body;
  std::string raw;
};

class ZipDeploy : public SourceSuite {
 protected:
  // The file is written under the server's tree directory, and writing the same name again
  // overwrites it.
  std::string writeFile(const std::string& name, const std::string& bytes) {
    std::string path = server_->tree.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // curl -F field=@file;filename=name
  Upload upload(const Tenant& t, const std::string& appID, const std::string& field, const std::string& file,
                const std::string& fileName) {
    // `-w` appends a newline and the HTTP code after the body, so the last line is the status and
    // everything before it is the body. The arguments sit inside single quotes, so none may
    // contain one.
    ShellResult r = sh("curl -s -w '\\n%{http_code}' -H 'Authorization: Bearer " + t.key + "' -F '" + field + "=@" +
                       file + ";filename=" + fileName + "' '" + server_->pub("/v1/apps/" + appID + "/deployments/zip") +
                       "'");
    Upload u;
    auto nl = r.output.rfind('\n');
    // Without a newline no response came back, and the status stays 0.
    if (nl == std::string::npos) return u;
    u.status = std::stol(r.output.substr(nl + 1));
    u.raw = r.output.substr(0, nl);
    // Parsing without exceptions turns a non-JSON body into a discarded value instead of throwing.
    // `raw` keeps the exact bytes.
    u.body = nlohmann::json::parse(u.raw, nullptr, false);
    return u;
  }
};

TEST_F(ZipDeploy, StoresTheArchiveAndQueuesItsBuild) {
  Tenant t = server_->addTenant("zipco");
  std::string appID = server_->addApp(t, "site");
  const std::string bytes = forgeZip({{"index.html", 0, "<h1>hi</h1>"}, {"css/site.css", 0, "body{}"}});
  // The upper-case "SITE.ZIP" shows that the extension check ignores case. The stored name comes
  // from the deployment id, not from this name.
  Upload u = upload(t, appID, "file", writeFile("site.zip", bytes), "SITE.ZIP");
  ASSERT_EQ(u.status, 201) << u.body;
  ASSERT_TRUE(u.body.is_object());
  EXPECT_EQ(u.body["status"], "pending");
  const std::string id = u.body.value("id", "");
  // The raw comparison pins the key order, status before id, and the trailing newline.
  EXPECT_EQ(u.raw, "{\"status\":\"pending\",\"id\":\"" + id + "\"}\n");

  const std::string dir = server_->uploadsRoot() + "/zipco";
  const std::string stored = dir + "/" + id + ".zip";
  std::ifstream in(stored, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), bytes);
  EXPECT_EQ(modeOf(stored), 0640u);
  EXPECT_EQ(modeOf(dir), 0750u);
  // Expects one deployment: pending, built with railpack from a zip, with the stored file name as
  // its ref, no revision and replica index 1.
  EXPECT_EQ(server_->column("SELECT status || '|' || image || '|' || source_kind || '|' || source_ref || '|' || "
                            "coalesce(revision_id::text, '<null>') || '|' || replica_index FROM deployments "
                            "WHERE id = $1 AND app_id = $2",
                            {id, appID}),
            std::vector<std::string>{"pending|railpack|zip|" + id + ".zip|<null>|1"});
  // An empty tmp dir shows the staging copy is gone after a successful upload.
  EXPECT_EQ(filesIn(server_->tmpDir()), std::vector<std::string>{});
}

TEST_F(ZipDeploy, RefusesWhatItMustNotStore) {
  Tenant t = server_->addTenant("refused");
  std::string appID = server_->addApp(t, "site");
  const std::string ok = writeFile("ok.zip", forgeZip({{"a", 0, "x"}}));
  constexpr std::size_t kMiB = 1 << 20;
  // Subtracting forgedOverhead(3) from the padding, 3 being the length of "pad", aims the whole
  // archive at exactly `total` bytes.
  auto padded = [](std::size_t total) {
    return forgeZip({{"pad", 0, std::string(total - testsupport::forgedOverhead(3), 'p')}});
  };
  auto entries = [](int n) {
    std::vector<ForgedEntry> out;
    for (int i = 0; i < n; ++i) out.emplace_back("f" + std::to_string(i), 1);
    return forgeZip(out);
  };
  auto named = [](const std::string& name) { return forgeZip({{name, 1}}); };
  struct Case {
    const char* what;
    std::string field, bytes, fileName;
    long status;
    std::string error;  // "" for 201
  } cases[] = {
      {"not a zip name", "file", "", "site.tar.gz", 400, "only .zip files are accepted"},
      {"no file field", "upload", "", "site.zip", 400, "expected multipart field 'file'"},
      {"exactly 64 MiB", "file", padded(64 * kMiB), "big.zip", 201, ""},
      {"one byte more", "file", padded(64 * kMiB + 1), "big.zip", 413, "zip too large (max 64 MiB)"},
      {"body over 65 MiB", "file", padded(66 * kMiB), "big.zip", 400, "expected multipart field 'file'"},
      {"garbage", "file", std::string(4096, 'g'), "site.zip", 400, "invalid zip archive"},
      {"5000 entries", "file", entries(5000), "site.zip", 201, ""},
      {"5001 entries", "file", entries(5001), "site.zip", 400, "zip has too many entries (max 5000)"},
      {"over 2 GiB declared", "file", forgeZip({{"a", 1u << 31}, {"b", 1}}), "site.zip", 400,
       "zip expands to more than 2 GiB"},
      {"climbs out", "file", named("a/../../b"), "site.zip", 400, "zip entry has unsafe path: \"a/../../b\""},
      {"parent first", "file", named("../x"), "site.zip", 400, "zip entry has unsafe path: \"../x\""},
      {"rooted", "file", named("/etc/passwd"), "site.zip", 400, "zip entry has unsafe path: \"/etc/passwd\""},
      {"stays inside", "file", forgeZip({{"a/../b", 1}, {"./a", 1}}), "site.zip", 201, ""},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    // An empty `bytes` reuses ok.zip, which lets a case test only the field or the file name.
    // Every other case overwrites case.zip.
    std::string path = c.bytes.empty() ? ok : writeFile("case.zip", c.bytes);
    Upload u = upload(t, appID, c.field, path, c.fileName);
    EXPECT_EQ(u.status, c.status) << c.what << ": " << u.body;
    if (c.error.empty()) {
      ++accepted;
    } else {
      EXPECT_EQ(u.body, nlohmann::json({{"error", c.error}})) << c.what;
    }
  }
  // The deployments and the stored files each equal the number of 201s, which shows that refused
  // uploads store nothing.
  EXPECT_EQ(server_->column("SELECT count(*) FROM deployments WHERE app_id = $1", {appID}),
            std::vector<std::string>{std::to_string(accepted)});
  EXPECT_EQ(filesIn(server_->uploadsRoot() + "/refused").size(), static_cast<std::size_t>(accepted));
  EXPECT_EQ(filesIn(server_->tmpDir()), std::vector<std::string>{});

  // Not a form at all, an id that is none, and another tenant's app.
  auto post = [&](const std::string& key, const std::string& id) {
    return testsupport::httpRequest("POST", server_->pub("/v1/apps/" + id + "/deployments/zip"),
                                    {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}}, "{}");
  };
  auto notForm = post(t.key, appID);
  EXPECT_EQ(notForm.status, 400);
  EXPECT_EQ(notForm.json(), nlohmann::json({{"error", "expected multipart field 'file'"}}));
  auto badID = post(t.key, "x");
  EXPECT_EQ(badID.status, 400);
  EXPECT_EQ(badID.json(), nlohmann::json({{"error", "invalid app id"}}));
  Tenant other = server_->addTenant("refused-other");
  auto foreign = post(other.key, appID);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.json(), nlohmann::json({{"error", "app not found"}}));
}

TEST_F(ZipDeploy, FailedInsertLeavesNothingBehind) {
  Tenant t = server_->addTenant("failing");
  std::string appID = server_->addApp(t, "site");
  // The trigger fails any deployment insert for this one app only, so other cases sharing the
  // database are unaffected.
  server_->exec(
      "CREATE FUNCTION refuse_test_app() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.app_id = '" + appID + "' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$");
  server_->exec("CREATE TRIGGER refuse_test_app BEFORE INSERT ON deployments FOR EACH ROW "
                "EXECUTE FUNCTION refuse_test_app()");
  Upload u = upload(t, appID, "file", writeFile("site.zip", forgeZip({{"index.html", 0, "hi"}})), "site.zip");
  EXPECT_EQ(u.status, 500);
  EXPECT_EQ(u.body, nlohmann::json({{"error", "internal error"}}));
  // After the failed insert, neither the stored archive nor the staging copy survives.
  EXPECT_EQ(filesIn(server_->uploadsRoot() + "/failing"), std::vector<std::string>{});
  EXPECT_EQ(filesIn(server_->tmpDir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel::sourcedeploy
