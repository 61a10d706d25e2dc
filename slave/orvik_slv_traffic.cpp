#include "orvik_slv_traffic.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvik_protocol.h"
#include "orvik_slv_state.h"
#include "orvik_slv_utils.h"
#include "orvik_text.h"
#include "orvik_utils.h"

char ip_udp[ORVIK_IP_UDP_LEN];
int sockfd = -1;

// The worker thread started by the command server. Only the main thread
// touches the handle and the started flag.
static pthread_t worker;
static bool worker_started = false;

// Stopping a worker: the stopper sets the request and wakes the pause; the
// worker checks it before every send and while it pauses (the points where
// a stop may take effect), ends its run normally and closes its own socket.
// No thread cancellation, so a stop can never strike inside a locked section
// or between closing the socket and marking it closed.
static pthread_mutex_t stop_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stop_wake;
static pthread_once_t stop_wake_once = PTHREAD_ONCE_INIT;
static bool stop_requested = false;

static void stop_wake_init()
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&stop_wake, &attributes);
    pthread_condattr_destroy(&attributes);
}

static bool stop_is_requested()
{
    pthread_mutex_lock(&stop_mutex);
    bool requested = stop_requested;
    pthread_mutex_unlock(&stop_mutex);
    return requested;
}

// Pauses `ms` unless a stop is requested meanwhile; false when stopped.
static bool pause_unless_stopped(int ms)
{
    pthread_once(&stop_wake_once, stop_wake_init);
    int64_t deadline = orvik_monotonic_ms() + ms;
    struct timespec until {};
    until.tv_sec = static_cast<time_t>(deadline / 1000);
    until.tv_nsec = static_cast<long>(deadline % 1000) * 1000000L;
    pthread_mutex_lock(&stop_mutex);
    while (!stop_requested && orvik_monotonic_ms() < deadline)
        pthread_cond_timedwait(&stop_wake, &stop_mutex, &until);
    bool stopped = stop_requested;
    pthread_mutex_unlock(&stop_mutex);
    return !stopped;
}

bool timeout_from_ts(int32_t now, int32_t start, int32_t timeout)
{
    if (timeout < 0)
        return false;
    if (now < start)
        return true;
    return static_cast<int64_t>(now) >= static_cast<int64_t>(start) + timeout;
}

// Run time in ms since `origin`, on the monotonic clock so that setting the
// wall clock neither shortens nor stretches a run.
static int32_t run_clock(int64_t origin)
{
    return static_cast<int32_t>(orvik_monotonic_ms() - origin);
}

// Sends one burst and pauses. Returns false when a stop was requested (the
// burst is then cut short); *attempts counts every send tried.
static bool send_burst(int fd, const char *peer_text, int *attempts)
{
    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(ORVIK_TRAFFIC_PORT);
    // Only a dotted IPv4 text is a destination; anything else fails every send.
    bool address_ok = inet_pton(AF_INET, peer_text, &peer.sin_addr) == 1;
    size_t payload_length = strlen(ORVIK_TRAFFIC_PAYLOAD);
    for (int i = 0; i < ORVIK_TRAFFIC_BURST; ++i) {
        if (stop_is_requested())
            return false;
        ssize_t sent = -1;
        if (address_ok)
            sent = sendto(fd, ORVIK_TRAFFIC_PAYLOAD, payload_length, 0, reinterpret_cast<sockaddr *>(&peer),
                          sizeof peer);
        if (sent < 0)
            LOG_RECORD(LOG_SLV, LOG_DEBUG, "send udp to %s faild\n",
                       orvik_escaped<ORVIK_IP_UDP_LEN>(peer_text).text);
        ++*attempts;
    }
    return pause_unless_stopped(ORVIK_TRAFFIC_PAUSE_MS);
}

// Ends a run: closes its socket unless that was done already (then the
// handle is -1, and a number the system may have handed out again is never
// closed twice) and clears frame_generation_ongoing.
static void end_run()
{
    pthread_mutex_lock(&sas->lock);
    if (sockfd >= 0) {
        close(sockfd);
        sockfd = -1;
    }
    sas->frame_generation_ongoing = false;
    pthread_mutex_unlock(&sas->lock);
}

void *orvik_generate_frame(void *)
{
    int64_t origin = orvik_monotonic_ms();
    int32_t start_time = 0;
    long start_stamp = static_cast<long>(uptime_ms());

    pthread_mutex_lock(&sas->lock);
    if (sas->frame_generation_ongoing) {
        pthread_mutex_unlock(&sas->lock);
        LOG_RECORD(LOG_CORE, LOG_ERROR, "frame_generation_ongoing already\n");
        return nullptr;
    }
    sas->frame_generation_ongoing = true;
    sockfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int fd = sockfd;
    if (fd < 0)
        sas->frame_generation_ongoing = false;
    pthread_mutex_unlock(&sas->lock);
    if (fd < 0) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "socket creation failed");
        return nullptr;
    }
    int tos = ORVIK_TRAFFIC_TOS;
    setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);

    // ip_udp is written only before this thread starts.
    char peer_text[ORVIK_IP_UDP_LEN];
    orvik_copy_text(peer_text, sizeof peer_text, ip_udp);
    LOG_RECORD(LOG_SLV, LOG_DEBUG, "ip to send active packets:%s \n",
               orvik_escaped<ORVIK_IP_UDP_LEN>(peer_text).text);
    LOG_RECORD(LOG_SLV, LOG_INFO, "%ld start sending active packets %s\n", start_stamp,
               orvik_escaped<ORVIK_IP_UDP_LEN>(peer_text).text);

    int total = 0;
    int32_t now = run_clock(origin);
    while (!timeout_from_ts(now, start_time, ORVIK_TRAFFIC_RUN_MS)) {
        bool go_on = send_burst(fd, peer_text, &total);
        now = run_clock(origin);
        if (!go_on)
            break;
        LOG_RECORD(LOG_SLV, LOG_DEBUG, "%ld tot udp frame:%d\n", static_cast<long>(uptime_ms()), total);
    }

    end_run();
    LOG_RECORD(LOG_SLV, LOG_INFO, "%ld stop sending active packets tot %d \n", static_cast<long>(uptime_ms()),
               total);
    return nullptr;
}

bool orvik_traffic_worker_started()
{
    return worker_started;
}

bool orvik_traffic_running()
{
    pthread_mutex_lock(&sas->lock);
    bool running = sas->frame_generation_ongoing;
    pthread_mutex_unlock(&sas->lock);
    return running;
}

bool orvik_traffic_stop(const char *who)
{
    if (!worker_started)
        return false;
    pthread_once(&stop_wake_once, stop_wake_init);
    pthread_mutex_lock(&stop_mutex);
    stop_requested = true;
    pthread_cond_broadcast(&stop_wake);
    pthread_mutex_unlock(&stop_mutex);
    LOG_RECORD(LOG_SLV, LOG_INFO, "%s: canceled\n", who);
    pthread_join(worker, nullptr);
    LOG_RECORD(LOG_SLV, LOG_INFO, "%s: joined\n", who);
    worker_started = false;
    // The worker closes its socket and sets -1 when its run ends; a socket
    // still open here would belong to a run that never got to its end.
    end_run();
    return true;
}

int orvik_traffic_start(const char *ip)
{
    // A worker that has finished (or not even begun) is joined first, so no
    // thread is ever left without a handle.
    if (worker_started)
        orvik_traffic_stop(orvik_command_name(ORVIK_START_TRAINING));
    memset(ip_udp, 0, sizeof ip_udp);
    orvik_copy_text(ip_udp, ORVIK_IP_LEN, ip);
    pthread_mutex_lock(&stop_mutex);
    stop_requested = false;
    pthread_mutex_unlock(&stop_mutex);
    if (pthread_create(&worker, nullptr, orvik_generate_frame, nullptr) != 0) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Cannot start the traffic worker\n");
        return -1;
    }
    worker_started = true;
    return 0;
}
