#pragma once

#include <map>
#include <string>
#include <string_view>

namespace talvorn::installer {

// The records the installer leaves on the host, which the Ansible
// collection's module reads too (its reader keeps to the rules here; the
// cases both are tested on: the collection's
// tests/unit/cases/host_record_cases.json):
//
// - The collector record, "otelcol-contrib.sha256" in the install directory:
//   see collector_record.h. Its lines follow the checksums file's rules
//   (checksum.h): for each name, only the lines naming it count; none, a
//   malformed one or two that conflict give no digest for that name.
// - The inputs record of each service, UNIT.inputs.sha256 in the data
//   directory: what the service was last started with, one line per input
//   in sha256sum(1) form, 64 lower-case hex digits, two spaces and the
//   absolute path of the input, each line ending in a line feed (the last
//   one may lack it). Read by ParseInputsRecord.
// - The environment file's values: see EnvironmentValue in
//   environment_file.h (written unquoted, or in double quotes with '"',
//   '\', '`' and '$' after a backslash).

// The digest per path that an inputs record's text holds. A malformed line
// (shorter than a digest, two spaces and one character, a digest that is not
// 64 lower-case hex digits, or no two spaces after it) is left out, so that
// its input counts as changed; of two lines for the same path, the first
// counts. A record that cannot be read counts as empty.
std::map<std::string, std::string> ParseInputsRecord(std::string_view text);

}  // namespace talvorn::installer
