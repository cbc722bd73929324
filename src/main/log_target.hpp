// The entry, the commands and the shell wiring log under the same name as the installation,
// "[online_installer][INFO] ...".
#pragma once

#include "install/log_target.hpp"
