/* vemo-pipewire: every vemo sender a PipeWire node, every PipeWire video
 * node a vemo sender.
 *
 *   vemo-pipewire [--follow] [--camera]                 both directions, for everything
 *   vemo-pipewire publish [--follow] [--camera] [NAME ...]
 *   vemo-pipewire receive NODE [--as NAME] [--follow]
 *
 * PipeWire runs on a thread loop of its own. This thread looks after the
 * set of mirrored things: it lists the live senders and the nodes the
 * registry announced every tenth of a second and starts or stops a
 * publisher or receiver for each; frames never pass through here. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "mirror.h"

static const char kUsage[] =
    "usage: vemo-pipewire [--follow] [--camera]\n"
    "       vemo-pipewire publish [--follow] [--camera] [NAME ...]\n"
    "       vemo-pipewire receive NODE [--as NAME] [--follow]\n"
    "\n"
    "  publish      each vemo sender NAME (every live sender of this user when none is\n"
    "               named, as they come and go) as a PipeWire Video/Source node\n"
    "  receive      the PipeWire video node NODE (its node.name or object.serial) as a\n"
    "               vemo sender, named NAME or else the node's description\n"
    "  (none)       both, for every sender and every Video/Source node; nothing is\n"
    "               mirrored back to where it came from\n"
    "  --camera     published nodes also present themselves as cameras\n"
    "  --follow     wait for PipeWire to come (back) instead of exiting with status 2\n";

/* Set by the SIGINT and SIGTERM handler, and by main when follow_nodes returns an exit status; nap
   and both loops in main check it, so the program ends within one nap of being asked. */
static volatile sig_atomic_t g_stop = 0;
static void on_signal(int signal_number) {
    (void)signal_number;
    g_stop = 1;
}

/* ---- the registry: which nodes exist ---- */

static void copy_prop(const struct spa_dict* props, const char* key, char* out, size_t size) {
    /* A missing property set or key gives an empty string, so each field is always terminated;
       snprintf cuts longer values to size-1 bytes. */
    const char* value = props ? spa_dict_lookup(props, key) : NULL;
    snprintf(out, size, "%s", value ? value : "");
}

/* Runs on the PipeWire loop thread for each global the registry announces; only nodes are kept,
   each in the first slot not present, so slots freed by on_global_remove are reused. */
static void on_global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                      const struct spa_dict* props) {
    (void)permissions;
    (void)version;
    struct app* app = data;
    if (strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    struct seen_node* slot = NULL;
    for (size_t i = 0; i < VEMO_PW_MAX_NODES && slot == NULL; ++i) {
        if (!app->nodes[i].present) slot = &app->nodes[i];
    }
    if (slot == NULL) return; /* more nodes than anyone mirrors: the rest are not seen */
    /* Clearing the reused slot drops the strings and the from_vemo mark left by whatever node held
       it before. */
    memset(slot, 0, sizeof *slot);
    slot->id = id;
    const char* serial = props ? spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL) : NULL;
    char* end = NULL;
    /* Without the serial key the registry id stands in; "42" gives 42, while "42x" or "" leave end
       short of the string's end and the next line sets UINT64_MAX. */
    slot->serial = serial ? strtoull(serial, &end, 10) : id;
    if (serial && (end == serial || *end != '\0')) slot->serial = UINT64_MAX;
    copy_prop(props, PW_KEY_NODE_NAME, slot->name, sizeof slot->name);
    copy_prop(props, PW_KEY_NODE_DESCRIPTION, slot->description, sizeof slot->description);
    copy_prop(props, PW_KEY_MEDIA_CLASS, slot->media_class, sizeof slot->media_class);
    /* The registry hands out only a node's well-known properties, not
     * vemo.sender: a node named in vemo's namespace is a mirror's (this
     * one's or another's), and receiving it would only echo a sender. */
    slot->from_vemo = strncmp(slot->name, "vemo.", 5) == 0;
    /* present is set only after every field is filled in. */
    slot->present = true;
}

/* Only marks the slot absent; a receiver of that id is stopped later by follow_nodes, which checks
   presence by id. */
static void on_global_remove(void* data, uint32_t id) {
    struct app* app = data;
    for (size_t i = 0; i < VEMO_PW_MAX_NODES; ++i) {
        if (app->nodes[i].present && app->nodes[i].id == id) app->nodes[i].present = false;
    }
}

static const struct pw_registry_events kRegistryEvents = {
    PW_VERSION_REGISTRY_EVENTS,
    .global = on_global,
    .global_remove = on_global_remove,
};

/* The done event carrying the sequence from connect_core's pw_core_sync comes after the server has
   sent the globals that existed then, so once synced is true, nodes holds the initial set; the
   signal wakes connect_core's timed wait. */
static void on_core_done(void* data, uint32_t id, int seq) {
    struct app* app = data;
    if (id == PW_ID_CORE && seq == app->sync_seq) {
        app->synced = true;
        pw_thread_loop_signal(app->loop, false);
    }
}

/* Only EPIPE on the core counts as the daemon being gone; other errors are ignored. disconnected
   is atomic because main's inner loop reads it without the loop lock. */
static void on_core_error(void* data, uint32_t id, int seq, int res, const char* message) {
    (void)seq;
    (void)message;
    struct app* app = data;
    if (id == PW_ID_CORE && res == -EPIPE) {
        atomic_store(&app->disconnected, true);
        pw_thread_loop_signal(app->loop, false);
    }
}

static const struct pw_core_events kCoreEvents = {
    PW_VERSION_CORE_EVENTS,
    .done = on_core_done,
    .error = on_core_error,
};

/* The socket a client of this environment connects to, for messages. */
static void find_socket(struct app* app) {
    /* The path is used only in messages. An absolute PIPEWIRE_REMOTE is taken as it is; otherwise,
       for example, XDG_RUNTIME_DIR=/tmp/rt and no remote give "/tmp/rt/pipewire-0". */
    const char* remote = getenv("PIPEWIRE_REMOTE");
    if (remote == NULL || *remote == '\0') remote = "pipewire-0";
    if (remote[0] == '/') {
        snprintf(app->socket_path, sizeof app->socket_path, "%s", remote);
        return;
    }
    const char* dir = getenv("PIPEWIRE_RUNTIME_DIR");
    if (dir == NULL || *dir == '\0') dir = getenv("XDG_RUNTIME_DIR");
    if (dir == NULL || *dir == '\0') dir = "$XDG_RUNTIME_DIR (unset)";
    snprintf(app->socket_path, sizeof app->socket_path, "%s/%s", dir, remote);
}

/* Connects and learns the nodes there are; false when PipeWire is not there. */
static bool connect_core(struct app* app) {
    pw_thread_loop_lock(app->loop);
    atomic_store(&app->disconnected, false);
    /* The node table is cleared before the registry listener is added, so it holds only this
       connection's nodes. */
    memset(app->nodes, 0, sizeof app->nodes);
    app->core = pw_context_connect(app->context, NULL, 0);
    if (app->core == NULL) {
        pw_thread_loop_unlock(app->loop);
        return false;
    }
    pw_core_add_listener(app->core, &app->core_listener, &kCoreEvents, app);
    app->registry = pw_core_get_registry(app->core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(app->registry, &app->registry_listener, &kRegistryEvents, app);
    app->synced = false;
    app->sync_seq = pw_core_sync(app->core, PW_ID_CORE, 0);
    struct timespec deadline;
    /* The deadline is 5 seconds from now; a nonzero return from the wait means it passed, and ok
       comes out false. */
    pw_thread_loop_get_time(app->loop, &deadline, 5 * SPA_NSEC_PER_SEC);
    while (!app->synced && !atomic_load(&app->disconnected)) {
        if (pw_thread_loop_timed_wait_full(app->loop, &deadline) != 0) break;
    }
    /* On false the core may still exist; main then calls disconnect_core to tear it down. */
    const bool ok = app->synced && !atomic_load(&app->disconnected);
    pw_thread_loop_unlock(app->loop);
    return ok;
}

/* Runs before disconnect_core takes the loop lock, since publisher_stop is to be called without
   it. */
static void stop_all(struct app* app) {
    for (size_t i = 0; i < VEMO_PW_MAX_MIRRORED; ++i) {
        publisher_stop(app->publishers[i]);
        app->publishers[i] = NULL;
        receiver_stop(app->receivers[i]);
        app->receivers[i] = NULL;
    }
}

static void disconnect_core(struct app* app) {
    stop_all(app);
    pw_thread_loop_lock(app->loop);
    /* core is NULL when pw_context_connect failed. The listeners are removed before their objects
       are destroyed, so no callback reaches app afterwards. */
    if (app->core) {
        spa_hook_remove(&app->registry_listener);
        pw_proxy_destroy((struct pw_proxy*)app->registry);
        spa_hook_remove(&app->core_listener);
        pw_core_disconnect(app->core);
    }
    app->core = NULL;
    app->registry = NULL;
    pw_thread_loop_unlock(app->loop);
}

/* ---- what is mirrored ---- */

static bool named_for_publishing(const struct app* app, const char* name) {
    if (app->publish_all) return true;
    for (size_t i = 0; i < app->publish_name_count; ++i) {
        if (strcmp(app->publish_names[i], name) == 0) return true;
    }
    return false;
}

/* Compares against the names of the senders this program's receivers created. */
static bool made_here(const struct app* app, const char* sender) {
    for (size_t i = 0; i < VEMO_PW_MAX_MIRRORED; ++i) {
        if (app->receivers[i] && strcmp(receiver_sender(app->receivers[i]), sender) == 0) return true;
    }
    return false;
}

/* Runs on the main thread without the loop lock. Finished publishers are reaped first, so a sender
   that went and came back can get a fresh publisher in the same pass. */
static void follow_senders(struct app* app) {
    for (size_t i = 0; i < VEMO_PW_MAX_MIRRORED; ++i) {
        if (app->publishers[i] && publisher_finished(app->publishers[i])) {
            publisher_stop(app->publishers[i]);
            app->publishers[i] = NULL;
        }
    }
    static spout_sender_info live[VEMO_PW_MAX_MIRRORED * 2];
    /* total may exceed the array's 128 entries, hence the clamp: a total of 200 gives a count of
       128. */
    const size_t total = spout_list_senders(live, sizeof live / sizeof live[0]);
    const size_t count = total < sizeof live / sizeof live[0] ? total : sizeof live / sizeof live[0];
    const pid_t self = getpid();
    for (size_t s = 0; s < count; ++s) {
        const char* name = live[s].name;
        /* A sender this program made stays out of PipeWire: it came from there. */
        if (live[s].pid == self || made_here(app, name) || !named_for_publishing(app, name)) continue;
        /* A sender that has sent no frame yet is skipped and looked at again on the next tick, 100
           ms later. */
        if (live[s].frames_sent == 0) continue;
        bool published = false;
        size_t free_slot = VEMO_PW_MAX_MIRRORED;
        /* One pass learns both whether the name already has a publisher and the lowest free slot;
           with all 64 slots busy the sender waits until one frees. */
        for (size_t i = 0; i < VEMO_PW_MAX_MIRRORED; ++i) {
            if (app->publishers[i] && strcmp(publisher_sender(app->publishers[i]), name) == 0) published = true;
            if (!app->publishers[i] && free_slot == VEMO_PW_MAX_MIRRORED) free_slot = i;
        }
        if (!published && free_slot < VEMO_PW_MAX_MIRRORED) app->publishers[free_slot] = publisher_start(app, name);
    }
}

/* Nodes that produce video: devices and virtual sources (cameras, the
 * camera portal, vemo's own) are Video/Source; an application's output
 * stream (a screen cast, pipewiresink) is Stream/Output/Video. */
static bool makes_video(const struct seen_node* n) {
    return strcmp(n->media_class, "Video/Source") == 0 || strcmp(n->media_class, "Stream/Output/Video") == 0;
}

/* Matches by node.name, or by serial when the whole string is digits: "37" matches a node named
   "37" or with serial 37, while "cam" matches by name only. The first present slot that matches
   wins. */
static const struct seen_node* find_node(const struct app* app, const char* wanted) {
    char* end = NULL;
    const unsigned long long serial = strtoull(wanted, &end, 10);
    const bool by_serial = *wanted != '\0' && *end == '\0';
    for (size_t i = 0; i < VEMO_PW_MAX_NODES; ++i) {
        const struct seen_node* n = &app->nodes[i];
        if (!n->present) continue;
        if (strcmp(n->name, wanted) == 0 || (by_serial && n->serial == serial)) return n;
    }
    return NULL;
}

/* Why the library would refuse a sender name, in its own words; NULL for a
 * name it takes. */
static const char* name_problem(const char* name) {
    const spout_status status = spout_check_sender_name(name, strlen(name));
    return status == SPOUT_STATUS_OK ? NULL : spout_status_text(status);
}

/* Returns an exit status when the program must end, else -1. */
static int follow_nodes(struct app* app, bool* first_look) {
    pw_thread_loop_lock(app->loop);
    int status = -1;
    for (size_t i = 0; i < VEMO_PW_MAX_MIRRORED; ++i) {
        struct receiver* r = app->receivers[i];
        if (r == NULL) continue;
        bool present = false;
        for (size_t n = 0; n < VEMO_PW_MAX_NODES; ++n) {
            present = present || (app->nodes[n].present && app->nodes[n].id == receiver_node_id(r));
        }
        /* A receiver is kept only while its node is present and it has not finished. */
        if (present && !receiver_finished(r)) continue;
        const char* error = receiver_error(r);
        if (error) {
            fprintf(stderr, "vemo-pipewire: %s\n", error);
            /* What was asked for by name cannot be had: say so and end. In
             * the mirror of everything, the node stays unmirrored. */
            if (app->receive_node) status = VEMO_PW_EXIT_USAGE;
            for (size_t n = 0; n < VEMO_PW_MAX_NODES; ++n) {
                if (app->nodes[n].present && app->nodes[n].id == receiver_node_id(r)) app->nodes[n].from_vemo = true;
            }
        }
        /* The lock is released around receiver_stop and taken again before the slot is cleared. */
        pw_thread_loop_unlock(app->loop);
        receiver_stop(r);
        pw_thread_loop_lock(app->loop);
        app->receivers[i] = NULL;
    }
    if (status >= 0) {
        pw_thread_loop_unlock(app->loop);
        return status;
    }

    struct seen_node wanted[VEMO_PW_MAX_MIRRORED];
    size_t wanted_count = 0;
    if (app->receive_node) {
        const struct seen_node* n = find_node(app, app->receive_node);
        /* After the first look, a node that is absent is simply not wanted this pass. */
        if (n == NULL && *first_look) {
            fprintf(stderr,
                    "vemo-pipewire: no PipeWire node has node.name or object.serial '%s' (pw-cli ls Node lists them)\n",
                    app->receive_node);
            status = VEMO_PW_EXIT_USAGE;
        } else if (n && !makes_video(n)) {
            fprintf(stderr, "vemo-pipewire: node '%s' is of media.class '%s', not a video source\n", app->receive_node,
                    n->media_class);
            status = VEMO_PW_EXIT_USAGE;
        } else if (n) {
            wanted[wanted_count++] = *n;
        }
    } else if (app->receive_all) {
        /* At most 64 nodes are taken per pass, counting those already received, in slot order. */
        for (size_t i = 0; i < VEMO_PW_MAX_NODES && wanted_count < VEMO_PW_MAX_MIRRORED; ++i) {
            const struct seen_node* n = &app->nodes[i];
            if (n->present && !n->from_vemo && makes_video(n)) wanted[wanted_count++] = *n;
        }
    }
    *first_look = false;
    pw_thread_loop_unlock(app->loop);
    if (status >= 0) return status;

    for (size_t w = 0; w < wanted_count; ++w) {
        bool received = false;
        size_t free_slot = VEMO_PW_MAX_MIRRORED;
        for (size_t i = 0; i < VEMO_PW_MAX_MIRRORED; ++i) {
            if (app->receivers[i] && receiver_node_id(app->receivers[i]) == wanted[w].id) received = true;
            if (!app->receivers[i] && free_slot == VEMO_PW_MAX_MIRRORED) free_slot = i;
        }
        if (received || free_slot == VEMO_PW_MAX_MIRRORED) continue;
        /* --as wins, then the description, then node.name: a node described as "Front camera"
           becomes the sender "Front camera". */
        const char* name = app->receive_as            ? app->receive_as
                           : wanted[w].description[0] ? wanted[w].description
                                                      : wanted[w].name;
        if (name_problem(name)) {
            fprintf(stderr, "vemo-pipewire: the sender name for node '%s' cannot be used (%s); give one with --as\n",
                    wanted[w].name, name_problem(name));
            /* When a single NODE was asked for, an unusable name ends the program; when mirroring
               everything, only that node is skipped. */
            if (app->receive_node) return VEMO_PW_EXIT_USAGE;
            continue;
        }
        app->receivers[free_slot] = receiver_start(app, &wanted[w], name);
    }
    return -1;
}

/* On EINTR, nanosleep leaves the time remaining in t, so the loop sleeps only that remainder; a
   signal sets g_stop and ends the loop. 250 gives {0, 250000000}. */
static void nap(long milliseconds) {
    struct timespec t = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (!g_stop && nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* Returns exit status 1, so that main can return the call directly. */
static int usage_error(const char* message, const char* what) {
    fprintf(stderr, "vemo-pipewire: %s%s\n\n%s", message, what ? what : "", kUsage);
    return VEMO_PW_EXIT_USAGE;
}

int main(int argc, char** argv) {
    /* Static, so it starts zeroed and its 512-entry node table is kept off the stack. */
    static struct app app;
    bool follow = false;
    /* Holds pointers into argv; app.publish_names keeps pointing here for the rest of main. */
    const char* names[VEMO_PW_MAX_MIRRORED];
    size_t name_count = 0;
    /* The index of the first argument after an optional subcommand. */
    int first = 1;
    enum { BOTH, PUBLISH, RECEIVE } mode = BOTH;
    if (argc > 1 && strcmp(argv[1], "publish") == 0) {
        mode = PUBLISH;
        first = 2;
    } else if (argc > 1 && strcmp(argv[1], "receive") == 0) {
        mode = RECEIVE;
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        } else if (strcmp(a, "--follow") == 0) {
            follow = true;
        } else if (strcmp(a, "--camera") == 0 && mode != RECEIVE) {
            app.camera = true;
        } else if (strcmp(a, "--as") == 0 && mode == RECEIVE) {
            if (++i == argc) return usage_error("--as needs a sender name", NULL);
            app.receive_as = argv[i];
        } else if (a[0] == '-' && a[1] != '\0') {
            return usage_error("unknown option ", a);
        } else if (mode == PUBLISH) {
            if (name_count == VEMO_PW_MAX_MIRRORED) return usage_error("too many sender names", NULL);
            if (name_problem(a)) return usage_error("a sender name is 1 to 255 bytes of UTF-8: ", a);
            names[name_count++] = a;
        } else if (mode == RECEIVE && app.receive_node == NULL) {
            app.receive_node = a;
        } else {
            return usage_error("unexpected argument ", a);
        }
    }
    if (mode == RECEIVE && app.receive_node == NULL) return usage_error("receive needs a NODE", NULL);
    if (app.receive_as && name_problem(app.receive_as)) {
        return usage_error("a sender name is 1 to 255 bytes of UTF-8: ", app.receive_as);
    }
    app.publish_names = names;
    app.publish_name_count = name_count;
    /* BOTH publishes and receives everything; PUBLISH publishes the named senders, or all of them
       when none is named; RECEIVE publishes nothing. */
    app.publish_all = mode == BOTH || (mode == PUBLISH && name_count == 0);
    app.receive_all = mode == BOTH;
    if (mode == RECEIVE) app.publish_all = false;

    struct sigaction action = {0};
    action.sa_handler = on_signal;
    /* sa_flags is zero, so no SA_RESTART: a signal interrupts nanosleep with EINTR, which nap
       relies on. */
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    /* With SIGPIPE ignored, a write to a closed socket returns EPIPE instead of ending the
       process. */
    signal(SIGPIPE, SIG_IGN);

    pw_init(&argc, &argv);
    find_socket(&app);
    app.loop = pw_thread_loop_new("vemo-pipewire", NULL);
    /* The context is created on the thread loop's loop before that loop is started. */
    app.context = app.loop ? pw_context_new(pw_thread_loop_get_loop(app.loop), NULL, 0) : NULL;
    if (app.context == NULL || pw_thread_loop_start(app.loop) < 0) {
        fprintf(stderr, "vemo-pipewire: cannot start a PipeWire client: %s\n", strerror(errno));
        return VEMO_PW_EXIT_NO_PIPEWIRE;
    }

    int status = 0;
    bool announced_wait = false;
    /* Each connect is retried every 250 ms with --follow; the waiting message is printed once per
       wait, and announced_wait resets after a connect. */
    while (!g_stop) {
        if (!connect_core(&app)) {
            disconnect_core(&app);
            if (!follow) {
                struct stat there;
                /* stat tells a missing socket apart from one that exists but gave no answer within
                   connect_core's 5 seconds. */
                const char* why = stat(app.socket_path, &there) != 0 ? "no such socket" : "it does not answer";
                fprintf(
                    stderr,
                    "vemo-pipewire: PipeWire is not running at %s (%s); start it, or pass --follow to wait for it\n",
                    app.socket_path, why);
                status = VEMO_PW_EXIT_NO_PIPEWIRE;
                break;
            }
            if (!announced_wait) fprintf(stderr, "vemo-pipewire: waiting for PipeWire at %s\n", app.socket_path);
            announced_wait = true;
            nap(250);
            continue;
        }
        announced_wait = false;
        fprintf(stderr, "vemo-pipewire: connected to PipeWire at %s\n", app.socket_path);
        bool first_look = true;
        /* Ticks every 100 ms until a signal, an exit status from follow_nodes, or the core's
           EPIPE. */
        while (!g_stop && !atomic_load(&app.disconnected)) {
            if (app.publish_all || app.publish_name_count > 0) follow_senders(&app);
            if (app.receive_all || app.receive_node) {
                const int end = follow_nodes(&app, &first_look);
                if (end >= 0) {
                    status = end;
                    g_stop = 1;
                }
            }
            nap(100);
        }
        if (g_stop) break;
        fprintf(stderr, "vemo-pipewire: PipeWire at %s went away%s\n", app.socket_path,
                follow ? "; waiting for it to come back" : "");
        disconnect_core(&app);
        if (!follow) {
            status = VEMO_PW_EXIT_NO_PIPEWIRE;
            break;
        }
    }
    /* Reached on every way out of the loop; after an earlier disconnect, core is NULL and its
       teardown is skipped. */
    disconnect_core(&app);
    /* The loop thread is stopped before the context it runs is destroyed. */
    pw_thread_loop_stop(app.loop);
    pw_context_destroy(app.context);
    pw_thread_loop_destroy(app.loop);
    pw_deinit();
    return status;
}
