// Mending an installed app: what differs from the kept description is fetched again, the objects of
// the installed release while they are still published, else the current release through the
// differential plan; either way staged, checked and swapped in like any installation. Blocking, on
// the caller's thread; the caller holds the installation lock. Fails as an installation would, and
// when the app still differs afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "install/events.hpp"
#include "install/run.hpp"
#include "install/verify.hpp"
#include "support/error.hpp"

namespace installer {

struct Repair {
    enum class Outcome {
        whole,    // nothing differed; nothing was fetched
        repaired, // the installed release's objects mended it
        updated,  // its release is gone from the server: the current one was installed
    };
    Outcome outcome = Outcome::whole;
    std::string version;      // of the release installed in the end
    std::size_t differed = 0; // paths that differed before
};

[[nodiscard]] support::Result<Repair> run_repair(EventSink& app, const Run& run);

} // namespace installer
