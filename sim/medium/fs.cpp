// The medium's file system: one FUSE mount, one directory per node.
//
//   /control              write commands (see sim_control), read the last result
//   /world.json           the world as it stands
//   /oracle.json          the oracle (noise-free best choices, baselines)
//   /<node>/journal       the fake tools append here; every line is applied
//   /<node>/state.json    the node's radio state
//   /<node>/proc/mesh_list, clients, mesh_stats   the kernel module files
//   /<node>/channel, iw/<ifname>, uci/<option>, fail/<tool>   plain files
//
// Plain files and directories behave like a small tmpfs, so tests and the
// fake tools can create, rewrite and remove them. Generated files are read
// from a snapshot taken at open, so one read sequence sees one state.
#include "fs.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "world.h"
#include "world_control.h"
#include "world_load.h"
#include "world_module.h"
#include "world_oracle.h"
#include "world_tools.h"

namespace {

// Set by sim_fs_operations before the handlers can run. The handlers hold world->lock while they
// use the world, which also guards control_result below.
sim_world *world = nullptr;
// Outcome of the latest control line from whichever handle wrote it; reading /control returns this
// text.
std::string control_result = "ok\n";

// What a path stands for. The value none also covers a free name below an existing node, which
// fs_create and fs_mkdir tell apart from an unknown node by target.node.
enum class kind { none, root_dir, node_dir, plain_dir, plain_file, control, world_json, oracle,
                  journal, state, mesh_list, clients, mesh_stats };

// Result of looking up a path; node stays -1 for the root and the files directly in it.
struct target {
    kind k = kind::none;
    int node = -1;
    std::string path;
};

// State of one open file, allocated by open_target, carried in fi->fh and freed by fs_release.
struct handle {
    kind k = kind::none;
    int node = -1;
    std::string snapshot;
    std::string pending;   // written text not yet handed on
    // Flush also runs for handles that just read. Without this flag, closing a reader would end a
    // journal line that another writer has not finished.
    bool wrote = false;
};

bool is_dir(const std::string &path)
{
    for (const auto &d : world->dirs)
        if (d == path)
            return true;
    return false;
}

// Classifies a path; the caller holds world->lock. Fixed names are tested before plain entries, so
// a generated file wins over a plain one with the same path.
target resolve(const char *raw)
{
    target t;
    t.path = raw;
    const std::string &p = t.path;
    if (p == "/") {
        t.k = kind::root_dir;
        return t;
    }
    if (p == "/control") {
        t.k = kind::control;
        return t;
    }
    if (p == "/world.json") {
        t.k = kind::world_json;
        return t;
    }
    if (p == "/oracle.json") {
        t.k = kind::oracle;
        return t;
    }
    // For "/n1/proc/clients" the slash is found at 3, giving the name "n1" and the rest
    // "proc/clients". For "/n1" there is no second slash, the rest is empty and the path is the
    // node's directory.
    size_t slash = p.find('/', 1);
    std::string name = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    t.node = sim_node_index(*world, name);
    if (t.node < 0)
        return t;
    std::string rel = slash == std::string::npos ? "" : p.substr(slash + 1);
    if (rel.empty())
        t.k = kind::node_dir;
    else if (rel == "journal")
        t.k = kind::journal;
    else if (rel == "state.json")
        t.k = kind::state;
    else if (rel == "proc/mesh_list")
        t.k = kind::mesh_list;
    else if (rel == "proc/clients")
        t.k = kind::clients;
    else if (rel == "proc/mesh_stats")
        t.k = kind::mesh_stats;
    else if (is_dir(p))
        t.k = kind::plain_dir;
    else if (world->files.count(p))
        t.k = kind::plain_file;
    return t;
}

// Builds the full current content of a file; the caller holds world->lock. Indexing nodes and
// files relies on resolve having found the entry, since files[] would otherwise insert an empty
// one.
std::string generate(const target &t)
{
    switch (t.k) {
    case kind::control: return control_result;
    case kind::world_json: return sim_world_json(*world);
    case kind::oracle: return sim_oracle_json(*world);
    case kind::journal: return world->nodes[t.node].journal;
    case kind::state: return sim_state_json(*world, t.node);
    case kind::mesh_list: return sim_mesh_list_text(*world, t.node);
    case kind::clients: return sim_clients_text(*world, t.node);
    case kind::mesh_stats: return world->nodes[t.node].mesh_stats;
    case kind::plain_file: return world->files[t.path];
    default: return "";
    }
}

bool writable(kind k)
{
    return k == kind::control || k == kind::journal || k == kind::mesh_list || k == kind::plain_file;
}

// Hands written text on: complete lines of the journal and the control file
// at once, a statistics request when the writer flushes.
int deliver(handle &h, bool final_flush)
{
    int result = 0;
    if (h.k == kind::journal) {
        // The journal takes raw pieces as they arrive. An unfinished line waits in the node's
        // journal_partial, not in this handle.
        sim_journal_append(*world, h.node, h.pending);
        h.pending.clear();
        if (final_flush && h.wrote && !world->nodes[h.node].journal_partial.empty())
            sim_journal_append(*world, h.node, "\n"); // a last line without its line feed
    } else if (h.k == kind::control) {
        size_t end;
        // With "a\nb" pending, the first pass finds the line feed at 1, runs "a" and leaves "b". A
        // plain write stops there and keeps "b" for later; a final flush runs it too, as npos
        // makes substr and erase take the whole rest.
        while ((end = h.pending.find('\n')) != std::string::npos || (final_flush && !h.pending.empty())) {
            std::string line = h.pending.substr(0, end);
            h.pending.erase(0, end == std::string::npos ? std::string::npos : end + 1);
            std::string error;
            if (sim_control(*world, line, error) == 0) {
                control_result = "ok\n";
            } else {
                control_result = error + "\n";
                // An error from one line stays in result even if later lines succeed, whereas
                // control_result follows the last line.
                result = -EINVAL;
            }
        }
    } else if (h.k == kind::mesh_list && final_flush && !h.pending.empty()) {
        // The request may arrive over several writes, so it is handed on whole at flush. Clearing
        // the text keeps a later flush or the release from sending it again.
        sim_stats_request(*world, h.node, h.pending);
        h.pending.clear();
    }
    return result;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    std::lock_guard<std::mutex> guard(world->lock);
    target t = resolve(path);
    memset(st, 0, sizeof *st);
    switch (t.k) {
    case kind::none: return -ENOENT;
    case kind::root_dir:
    case kind::node_dir:
    case kind::plain_dir:
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    default:
        st->st_mode = S_IFREG | (writable(t.k) ? 0644 : 0444);
        if (t.k == kind::control)
            st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        // The size comes from generating the content, so a stat of a generated file costs as much
        // as building it.
        st->st_size = static_cast<off_t>(generate(t).size());
        return 0;
    }
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags)
{
    std::lock_guard<std::mutex> guard(world->lock);
    target t = resolve(path);
    if (t.k != kind::root_dir && t.k != kind::node_dir && t.k != kind::plain_dir)
        return -ENOTDIR;
    // Passing offset 0 to fill tells libfuse that the whole listing is delivered in one call, so
    // the offset argument can be ignored.
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    auto flags = static_cast<fuse_fill_dir_flags>(0);
    if (t.k == kind::root_dir) {
        for (const char *n : {"control", "world.json", "oracle.json"})
            fill(buf, n, nullptr, 0, flags);
        for (const auto &node : world->nodes)
            fill(buf, node.name.c_str(), nullptr, 0, flags);
        return 0;
    }
    std::string prefix = t.path + "/";
    if (t.k == kind::node_dir) {
        fill(buf, "journal", nullptr, 0, flags);
        fill(buf, "state.json", nullptr, 0, flags);
    }
    // The root has returned above, so t.node is valid here. These three names are generated and
    // have to be added by hand, while the proc directory itself is found through world->dirs.
    if (t.path == "/" + world->nodes[t.node].name + "/proc")
        for (const char *n : {"mesh_list", "clients", "mesh_stats"})
            fill(buf, n, nullptr, 0, flags);
    // For the prefix "/n1/", "/n1/iw" is a direct child; "/n1/iw/wlan0" is not, because another
    // slash follows the prefix, and "/n10" does not match it at all.
    auto direct_child = [&](const std::string &p) {
        return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
               p.find('/', prefix.size()) == std::string::npos;
    };
    for (const auto &d : world->dirs)
        if (direct_child(d))
            fill(buf, d.substr(prefix.size()).c_str(), nullptr, 0, flags);
    for (const auto &f : world->files)
        if (direct_child(f.first))
            fill(buf, f.first.substr(prefix.size()).c_str(), nullptr, 0, flags);
    return 0;
}

// Shared end of fs_open and fs_create, called with world->lock held and a target that is a file.
int open_target(const target &t, fuse_file_info *fi)
{
    int mode = fi->flags & O_ACCMODE;
    if (mode != O_RDONLY && !writable(t.k))
        return -EACCES;
    auto *h = new handle;
    h->k = t.k;
    h->node = t.node;
    // Truncation comes before the snapshot, so the new handle starts from empty content.
    if (t.k == kind::plain_file && (fi->flags & O_TRUNC))
        world->files[t.path].clear();
    h->snapshot = generate(t);
    fi->fh = reinterpret_cast<uint64_t>(h);
    // With direct I/O the kernel bypasses its page cache and does not limit reads to the size seen
    // by an earlier stat, which matters for content that changes length between the two.
    fi->direct_io = 1;
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi)
{
    std::lock_guard<std::mutex> guard(world->lock);
    target t = resolve(path);
    if (t.k == kind::none)
        return -ENOENT;
    if (t.k == kind::root_dir || t.k == kind::node_dir || t.k == kind::plain_dir)
        return -EISDIR;
    return open_target(t, fi);
}

int fs_create(const char *path, mode_t, fuse_file_info *fi)
{
    std::lock_guard<std::mutex> guard(world->lock);
    target t = resolve(path);
    // A new file needs a known node and a parent listed in world->dirs. For "/n1/iw/wlan0" that is
    // "/n1/iw"; for a file right below the node it is "/n1" itself.
    if (t.k == kind::none) {
        std::string p = path;
        std::string parent = p.substr(0, p.rfind('/'));
        if (t.node < 0 || !is_dir(parent))
            return -EACCES;
        world->files[p] = "";
        t.k = kind::plain_file;
    }
    if (t.k == kind::root_dir || t.k == kind::node_dir || t.k == kind::plain_dir)
        return -EISDIR;
    // An existing file also ends up here and keeps its content unless O_TRUNC was given.
    return open_target(t, fi);
}

int fs_read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    auto *h = reinterpret_cast<handle *>(fi->fh);
    std::lock_guard<std::mutex> guard(world->lock);
    // Other kinds keep the snapshot from open, so a reader that fetches them in parts sees one
    // consistent text. A plain file that was removed, or a null path, reads as empty.
    if (h->k == kind::plain_file) { // plain files read what is there now
        auto it = path ? world->files.find(path) : world->files.end();
        h->snapshot = it == world->files.end() ? std::string() : it->second;
    }
    if (offset < 0 || static_cast<size_t>(offset) >= h->snapshot.size())
        return 0;
    // Ten bytes of content read from offset 4 with a large buffer give 6 bytes; the next read at
    // offset 10 returns 0, the end of the file.
    size_t n = std::min(size, h->snapshot.size() - static_cast<size_t>(offset));
    memcpy(buf, h->snapshot.data() + offset, n);
    return static_cast<int>(n);
}

int fs_write(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    auto *h = reinterpret_cast<handle *>(fi->fh);
    std::lock_guard<std::mutex> guard(world->lock);
    if (h->k == kind::plain_file) {
        auto it = path ? world->files.find(path) : world->files.end();
        if (it == world->files.end())
            return -ENOENT; // removed while open
        std::string &content = it->second;
        if (fi->flags & O_APPEND)
            offset = static_cast<off_t>(content.size());
        // A write past the end fills the gap with zero bytes: three bytes of content and offset 5
        // first grow it to five.
        if (static_cast<size_t>(offset) > content.size())
            content.resize(static_cast<size_t>(offset), '\0');
        // Overwrites what exists and extends for the rest. Writing "XYZ" at offset 4 of "abcdef"
        // replaces min(3, 2) = 2 bytes and gives "abcdXYZ".
        content.replace(static_cast<size_t>(offset), std::min(size, content.size() - offset), buf, size);
        return static_cast<int>(size);
    }
    if (!writable(h->k))
        return -EACCES;
    h->wrote = true;
    h->pending.append(buf, size); // journal and control take appends whatever the offset
    // Complete control lines run inside this call, so a rejected command fails the write itself.
    int result = deliver(*h, false);
    return result != 0 ? result : static_cast<int>(size);
}

// Runs on each close of a descriptor, so possibly several times per open, for instance after dup.
// Its result reaches the caller of close, which is how an unterminated control line can still
// report failure.
int fs_flush(const char *, fuse_file_info *fi)
{
    auto *h = reinterpret_cast<handle *>(fi->fh);
    std::lock_guard<std::mutex> guard(world->lock);
    return deliver(*h, true);
}

// Comes once per open, after the last descriptor is gone, so the handle can be freed. Errors from
// this last delivery reach nobody.
int fs_release(const char *, fuse_file_info *fi)
{
    auto *h = reinterpret_cast<handle *>(fi->fh);
    {
        std::lock_guard<std::mutex> guard(world->lock);
        deliver(*h, true);
    }
    delete h;
    return 0;
}

int fs_truncate(const char *path, off_t size, fuse_file_info *)
{
    std::lock_guard<std::mutex> guard(world->lock);
    target t = resolve(path);
    if (t.k == kind::plain_file) {
        // Growing a file this way pads it with zero bytes.
        world->files[t.path].resize(static_cast<size_t>(size), '\0');
        return 0;
    }
    if (t.k == kind::none)
        return -ENOENT;
    return writable(t.k) ? 0 : -EACCES; // O_TRUNC on the special files is harmless
}

int fs_unlink(const char *path)
{
    std::lock_guard<std::mutex> guard(world->lock);
    target t = resolve(path);
    if (t.k != kind::plain_file)
        return t.k == kind::none ? -ENOENT : -EACCES;
    // Handles still open on the file find it missing by path: their reads turn empty and their
    // writes get -ENOENT.
    world->files.erase(t.path);
    return 0;
}

// Directories can be made below a known node and inside a listed parent; a new name in the root
// has no node and gives -EACCES.
int fs_mkdir(const char *path, mode_t)
{
    std::lock_guard<std::mutex> guard(world->lock);
    target t = resolve(path);
    if (t.k != kind::none)
        return -EEXIST;
    std::string p = path;
    if (t.node < 0 || !is_dir(p.substr(0, p.rfind('/'))))
        return -EACCES;
    world->dirs.push_back(p);
    return 0;
}

int fs_rmdir(const char *path)
{
    std::lock_guard<std::mutex> guard(world->lock);
    target t = resolve(path);
    if (t.k != kind::plain_dir)
        return t.k == kind::none ? -ENOENT : -EACCES;
    // The trailing slash keeps a sibling such as "/n1/iw2" from counting as content of "/n1/iw".
    std::string prefix = t.path + "/";
    for (const auto &f : world->files)
        if (f.first.compare(0, prefix.size(), prefix) == 0)
            return -ENOTEMPTY;
    for (const auto &d : world->dirs)
        if (d.compare(0, prefix.size(), prefix) == 0)
            return -ENOTEMPTY;
    for (auto it = world->dirs.begin(); it != world->dirs.end(); ++it)
        if (*it == t.path) {
            world->dirs.erase(it);
            break;
        }
    return 0;
}

// Times, modes and owners are not stored. This handler and the next two report success for an
// existing path, so tools that set them carry on, but a later stat shows no change.
int fs_utimens(const char *path, const struct timespec *, fuse_file_info *)
{
    std::lock_guard<std::mutex> guard(world->lock);
    return resolve(path).k == kind::none ? -ENOENT : 0;
}

int fs_chmod(const char *path, mode_t, fuse_file_info *)
{
    std::lock_guard<std::mutex> guard(world->lock);
    return resolve(path).k == kind::none ? -ENOENT : 0;
}

int fs_chown(const char *path, uid_t, gid_t, fuse_file_info *)
{
    std::lock_guard<std::mutex> guard(world->lock);
    return resolve(path).k == kind::none ? -ENOENT : 0;
}

// Zero timeouts make the kernel ask again for names and attributes instead of caching them,
// because the world changes without passing through the mount.
void *fs_init(fuse_conn_info *, fuse_config *cfg)
{
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->hard_remove = 1; // unlink removes at once, also while the file is open
    return nullptr;
}

} // namespace

// Keeps a pointer to w, which must outlive the mount. As the pointer is shared by all handlers, a
// second call would move them to the other world. Operations left null, such as rename, are
// refused by libfuse.
fuse_operations sim_fs_operations(sim_world &w)
{
    world = &w;
    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.flush = fs_flush;
    ops.release = fs_release;
    ops.truncate = fs_truncate;
    ops.unlink = fs_unlink;
    ops.mkdir = fs_mkdir;
    ops.rmdir = fs_rmdir;
    ops.utimens = fs_utimens;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    return ops;
}
