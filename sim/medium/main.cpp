// orvik_medium: the simulated radio medium of an orvik mesh.
//
//   orvik_medium --world FILE --mount DIR [--netns-pattern /run/netns/PREFIX%s]
//
// Loads the world, opens one traffic counter per node (inside the node's
// network namespace when a pattern is given), mounts the node directories
// at DIR and serves them until SIGTERM or SIGINT, then unmounts.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "counter.h"
#include "fs.h"
#include "world.h"
#include "world_load.h"

namespace {

// One world for the whole process: loading, the counters and the FUSE operations all take it by
// reference, since the mutex inside makes it impossible to copy.
sim_world the_world;

int usage()
{
    fprintf(stderr, "usage: orvik_medium --world FILE --mount DIR [--netns-pattern PATH_WITH_%%s] [--debug]\n");
    return 2;
}

} // namespace

// Exit status is 2 for a bad command line, 1 when loading, opening counters, mounting or serving
// fails, and 0 after a clean stop.
int main(int argc, char **argv)
{
    std::string world_path;
    std::string mount_dir;
    std::string netns_pattern;
    bool debug = false;
    // An option that needs a value but comes last fails its `i + 1 < argc` test and falls through
    // to usage().
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--world" && i + 1 < argc)
            world_path = argv[++i];
        else if (a == "--mount" && i + 1 < argc)
            mount_dir = argv[++i];
        else if (a == "--netns-pattern" && i + 1 < argc)
            netns_pattern = argv[++i];
        else if (a == "--debug")
            debug = true;
        else
            return usage();
    }
    if (world_path.empty() || mount_dir.empty())
        return usage();

    std::ifstream in(world_path);
    if (!in) {
        fprintf(stderr, "orvik_medium: cannot read %s\n", world_path.c_str());
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (sim_world_load(the_world, text.str(), error) != 0) {
        fprintf(stderr, "orvik_medium: %s\n", error.c_str());
        return 1;
    }
    if (sim_counters_open(the_world, netns_pattern, error) != 0) {
        fprintf(stderr, "orvik_medium: %s\n", error.c_str());
        return 1;
    }

    fuse_operations ops = sim_fs_operations(the_world);
    // The first entry stands in for the program name. Without --debug the last entry is null and
    // the count of 3 below leaves it out.
    const char *fuse_argv[] = {"orvik_medium", "-o", "fsname=orvik-sim,default_permissions", debug ? "-d" : nullptr};
    fuse_args args = FUSE_ARGS_INIT(debug ? 4 : 3, const_cast<char **>(fuse_argv));
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fs) {
        fprintf(stderr, "orvik_medium: fuse_new failed\n");
        // Reached after the counters were opened but before they were started, as is the failed
        // mount below, so sim_counters_stop has to cope with that state.
        sim_counters_stop();
        return 1;
    }
    if (fuse_mount(fs, mount_dir.c_str()) != 0) {
        fprintf(stderr, "orvik_medium: cannot mount at %s\n", mount_dir.c_str());
        fuse_destroy(fs);
        sim_counters_stop();
        return 1;
    }
    fuse_session *session = fuse_get_session(fs);
    // The handlers make the loop below return on a signal instead of the process dying, so the
    // teardown after it runs and the mount does not stay behind.
    fuse_set_signal_handlers(session);
    sim_counters_start(the_world);
    fprintf(stderr, "orvik_medium: %zu nodes served at %s\n", the_world.nodes.size(), mount_dir.c_str());

    fuse_loop_config *config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    // Up to 16 threads run the file operations at once, so they can touch the world concurrently
    // and depend on its lock.
    fuse_loop_cfg_set_max_threads(config, 16);
    int result = fuse_loop_mt(fs, config);
    fuse_loop_cfg_destroy(config);

    // Teardown reverses the setup: the counters stop first, the handlers go while their session
    // still exists, and unmounting precedes fuse_destroy, which frees the handle.
    sim_counters_stop();
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return result == 0 ? 0 : 1;
}
