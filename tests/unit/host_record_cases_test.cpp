// The records the installer leaves on a host, read as the table that the
// Ansible collection's tests read too says (the collection's
// tests/unit/cases/host_record_cases.json, the one copy):
// the services' inputs records, the collector record, the environment
// file's values. Each row's record is written to a scratch folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/installer/collector_record.h"
#include "internal/installer/environment_file.h"
#include "internal/installer/inputs_record.h"
#include "internal/system/files.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

namespace fs = std::filesystem;

nlohmann::json Cases() {
  return nlohmann::json::parse(testing::ReadFileOrDie(
      std::string(testing::kSourceDir) +
      "/deploy/ansible_collections/talvorn/linux_agent/tests/unit/cases/host_record_cases.json"));
}

// The row's record at `path`: its text, a folder in its place, or nothing.
void PlaceRecord(const nlohmann::json& row, const std::string& path) {
  if (row.value("unreadable", false)) {
    fs::create_directories(path);
  } else if (!row.value("missing", false)) {
    testing::WriteFileOrDie(path, row.at("text").get<std::string>(), 0600);
  }
}

std::optional<std::string> Digest(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

TEST(HostRecordCasesTest, InputsRecords) {
  const auto cases = Cases().at("inputs_record");
  ASSERT_FALSE(cases.empty());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.at("label").get<std::string>());
    testing::ScratchDir dir("inputs-record");
    const std::string path = dir.path() + "/otel-collector.inputs.sha256";
    PlaceRecord(row, path);
    // As the step that restarts services reads a record: one that cannot be
    // read counts as empty.
    auto text = system::ReadFile(path);
    using Digests = std::map<std::string, std::string>;
    const Digests digests = text ? ParseInputsRecord(*text) : Digests();
    EXPECT_EQ(row.at("digests").get<Digests>(), digests);
  }
}

TEST(HostRecordCasesTest, CollectorRecords) {
  const auto cases = Cases().at("collector_record");
  ASSERT_FALSE(cases.empty());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.at("label").get<std::string>());
    testing::ScratchDir dir("collector-record");
    PlaceRecord(row, CollectorRecordPath(dir.path()));
    EXPECT_EQ(Digest(row.at("executable_sha256")), RecordedExecutableDigest(dir.path()));
    auto text = system::ReadFile(CollectorRecordPath(dir.path()));
    const auto record =
        text ? ParseCollectorRecord(*text, row.at("archive").get<std::string>()) : std::nullopt;
    // The archive's digest counts only with the executable's (one record).
    const auto archive = Digest(row.at("archive_sha256"));
    if (record) {
      EXPECT_EQ(archive, record->archive_sha256);
    } else {
      EXPECT_FALSE(archive && Digest(row.at("executable_sha256")));
    }
  }
}

TEST(HostRecordCasesTest, EnvironmentValues) {
  const auto cases = Cases().at("environment_value");
  ASSERT_FALSE(cases.empty());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.at("label").get<std::string>());
    EXPECT_EQ(row.at("written").get<std::string>(), EnvironmentValue(row.at("value").get<std::string>()));
  }
}

}  // namespace
}  // namespace talvorn::installer
