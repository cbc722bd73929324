// The helper process's side of util::PacScript (Linux): {"ready"} on `out` once the engine runs
// under its limits; then one JSON object a line on `in`, first {"script"} then {"url","host"} per
// question, each answered on `out` with {"answer"} or {"error"}. Sets its own limits first, so it runs in the helper
// process only; returns when `in` ends, which is how the installer (or its death) ends it.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

namespace util {

// Processor time for the helper's whole life, whoever is or is not watching it.
inline constexpr std::uint64_t pac_evaluator_cpu_seconds = 10;
// Address space the script may take beyond what the engine reserved for itself at start.
inline constexpr std::uint64_t pac_evaluator_memory_bytes = std::uint64_t{256} << 20;

int serve_pac_questions(std::istream& in, std::ostream& out);

} // namespace util
