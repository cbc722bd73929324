// Downloads one feed entry into a folder and checks it against its expected digest (MD5 for 32
// characters, Base64 SHA-512 otherwise, none when empty), with three attempts and a corrected
// digest from the default feed when the same wrong file comes twice; that feed must pass the same
// trust as the first and be the same release (FeedTrust::release), so under a signed release the
// corrected digest is the maker's for this very release. Under a signed release, a file whose
// every piece verified against the feed's piece hashes needs no digest.
// Blocking, one call per task, which hashes the file on a task of its own while it arrives; never
// fails: a record without a path is a failed download, and the log says why.
#pragma once

#include <string>

#include "download/download.hpp"
#include "install/http_client.hpp"
#include "install/local_component.hpp"
#include "parser/config.hpp"
#include "parser/feed.hpp"
#include "support/channel.hpp"

namespace installer {

// What may use a file before its whole-file digest is in: once every piece of an attempt's file
// has verified against the feed's piece hashes, the file is the release's, and its use (unpacking)
// can start while the digest, which still decides, is taken beside it.
class EarlyUse {
public:
    virtual ~EarlyUse() = default;
    // Every piece of the file at `path` has verified; its digest is being taken.
    virtual void authentic(const std::string& path) = 0;
    // The digest's verdict on the file last told of, before anything touches that file again; a
    // file that does not match is fetched again or given up, and its early use must be undone.
    virtual void judged(bool matches) = 0;
};

// `progress` gets (role, bytes so far of the current attempt); every attempt counts from 0 again,
// or from what an earlier run left when that is resumed. `file_name` names the file in
// `directory`; empty: cache_file_name(component). The default feed, for a corrected digest, must
// pass `trust` too; `early` is told when the feed's piece hashes make a file usable before its
// digest is in. A full disk ends the attempts at once, and the record's error says so.
[[nodiscard]] LocalComponent download_componment(parser::Component component, const std::string& directory,
                                                 const std::string& default_feed_url,
                                                 support::Sender<download::FileProgress> progress,
                                                 const parser::FeedTrust& trust = {}, const std::string& file_name = {},
                                                 EarlyUse* early = nullptr, const HttpProfile& http = {});

} // namespace installer
