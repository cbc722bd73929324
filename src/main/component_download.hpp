// Downloads one feed entry into a folder and checks it against its expected digest (MD5 for 32
// characters, Base64 SHA-512 otherwise, none when empty), with three attempts and a corrected
// digest from the default feed when the same wrong file comes twice. With a signing key, the
// feed's signature over the file's SHA-512 must verify too, or the file counts as a wrong one. Blocking, one call per task;
// never fails: a record without a path is a failed download, and the log says why.
#pragma once

#include <string>

#include "download/download.hpp"
#include "main/local_component.hpp"
#include "parser/config.hpp"
#include "support/channel.hpp"
#include "util/signature.hpp"

namespace installer {

// `progress` gets (role, bytes so far of the current attempt); every attempt counts from 0 again.
[[nodiscard]] LocalComponent download_componment(parser::Component component, const std::string& directory,
                                                 const std::string& default_feed_url,
                                                 support::Sender<download::FileProgress> progress);

// As above with `key` in place of the key built into the installer.
[[nodiscard]] LocalComponent download_componment(parser::Component component, const std::string& directory,
                                                 const std::string& default_feed_url,
                                                 support::Sender<download::FileProgress> progress,
                                                 const util::SigningKey& key);

} // namespace installer
