// The identity file agent.json: what links this computer to an account of the service.
//
// Format (written by Save, byte for byte): one JSON object, two blanks of indentation,
// members "api", "agent_id", "agent_key" and "name" in that order ("name" left out when
// empty, the others always written), strings with the standard escapes and <, >, &,
// U+2028 and U+2029 written as \u003c, \u003e, \u0026, \u2028, \u2029; a final line end.
// Reading accepts any JSON object: member names match without regard to letter case,
// the last of duplicate members wins, other members are ignored, missing members leave
// their fields empty.
//
// The agent key is a secret: no error text of this module contains file contents.
//
// Thread safety: a File is a plain value. LoadFile and Save may run on any thread; one
// identity file is loaded and saved by one task at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace crv::agent {

struct File {
  std::string API;       // control-plane base address used when linking, without trailing "/"
  std::string AgentID;   // the agent's identifier
  std::string AgentKey;  // the agent's long-lived key (secret)
  std::string Name;      // display name; may be empty

  // True when both AgentID and AgentKey are non-empty.
  bool Claimed() const;

  // API without any trailing "/", or the build's default base address when API is empty.
  std::string apiBase() const;

  // Writes the record as the identity file at `path`. Elevated: the directory must be a
  // protected data directory (secfs::EnsureDir, not strict); otherwise the directory and
  // missing parents are created with mode 0700. Then the guarded write with mode 0600.
  // Errors of those steps are returned unchanged. `elevated` is injectable for tests.
  Status Save(std::string_view path, bool elevated = platform::is_elevated()) const;

  friend bool operator==(const File&, const File&) = default;
};

// Loads the identity file at `path`; a missing file gives an empty record. Elevated and
// the path exists: secfs::CheckTrustedConfig first, its error returned unchanged.
// Errors: "read <path>: <cause>", "parse <path>: <cause>".
Result<File> LoadFile(std::string_view path, bool elevated = platform::is_elevated());

// The decoder of the file's bytes (no file system involved). Its errors never quote the
// input.
Result<File> DecodeFile(std::string_view bytes);

// The file's bytes as Save writes them, final line end included.
std::string EncodeFile(const File& file);

}  // namespace crv::agent
