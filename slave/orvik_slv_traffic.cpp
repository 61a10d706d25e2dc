#include "orvik_slv_traffic.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvik_protocol.h"
#include "orvik_slave.h"
#include "orvik_slv_utils.h"
#include "orvik_text.h"
#include "orvik_utils.h"

char ip_udp[ORVIK_IP_UDP_LEN];
int sockfd = -1;

// The worker thread started by the command server. Only the main thread
// touches these.
static pthread_t worker;
static bool worker_started = false;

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

// Sends one burst with cancellation allowed only inside the sends and the
// pause, where this thread holds no lock. Returns the attempts made.
static int send_burst(int fd, const char *peer_text)
{
    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(ORVIK_TRAFFIC_PORT);
    bool address_ok = inet_pton(AF_INET, peer_text, &peer.sin_addr) == 1;
    size_t payload_length = strlen(ORVIK_TRAFFIC_PAYLOAD);
    int attempts = 0;
    for (int i = 0; i < ORVIK_TRAFFIC_BURST; ++i) {
        ssize_t sent = -1;
        if (address_ok) {
            int old_state;
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_state);
            sent = sendto(fd, ORVIK_TRAFFIC_PAYLOAD, payload_length, 0, reinterpret_cast<sockaddr *>(&peer),
                          sizeof peer);
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
        }
        if (sent < 0)
            LOG_RECORD(LOG_SLV, LOG_DEBUG, "send udp to %s faild\n", peer_text);
        ++attempts;
    }
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_state);
    pthread_testcancel();
    orvik_sleep_ms(ORVIK_TRAFFIC_PAUSE_MS);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    return attempts;
}

void *orvik_generate_frame(void *)
{
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);

    int64_t origin = orvik_monotonic_ms();
    int32_t start_time = 0;
    long start_stamp = static_cast<long>(uptime_ms());

    pthread_mutex_lock(&sas->lock);
    if (sas->frame_generation_ongoing) {
        pthread_mutex_unlock(&sas->lock);
        LOG_RECORD(LOG_CORE, LOG_ERROR, "frame_generation_ongoing already\n");
        pthread_setcancelstate(old_state, nullptr);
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
        pthread_setcancelstate(old_state, nullptr);
        return nullptr;
    }
    int tos = ORVIK_TRAFFIC_TOS;
    setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);

    // ip_udp is written only before this thread starts.
    char peer_text[ORVIK_IP_UDP_LEN];
    orvik_copy_text(peer_text, sizeof peer_text, ip_udp);
    LOG_RECORD(LOG_SLV, LOG_DEBUG, "ip to send active packets:%s \n", peer_text);
    LOG_RECORD(LOG_SLV, LOG_INFO, "%ld start sending active packets %s\n", start_stamp, peer_text);

    int total = 0;
    int32_t now = run_clock(origin);
    while (!timeout_from_ts(now, start_time, ORVIK_TRAFFIC_RUN_MS)) {
        total += send_burst(fd, peer_text);
        now = run_clock(origin);
        LOG_RECORD(LOG_SLV, LOG_DEBUG, "%ld tot udp frame:%d\n", static_cast<long>(uptime_ms()), total);
    }

    pthread_mutex_lock(&sas->lock);
    close(sockfd);
    sockfd = -1;
    sas->frame_generation_ongoing = false;
    pthread_mutex_unlock(&sas->lock);
    LOG_RECORD(LOG_SLV, LOG_INFO, "%ld stop sending active packets tot %d \n", static_cast<long>(uptime_ms()),
               total);
    pthread_setcancelstate(old_state, nullptr);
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
    pthread_cancel(worker);
    LOG_RECORD(LOG_SLV, LOG_INFO, "%s: canceled\n", who);
    pthread_join(worker, nullptr);
    LOG_RECORD(LOG_SLV, LOG_INFO, "%s: joined\n", who);
    worker_started = false;
    // A worker cancelled before its normal end left its socket open; one that
    // ended by itself has closed it and set -1.
    pthread_mutex_lock(&sas->lock);
    if (sockfd >= 0) {
        close(sockfd);
        sockfd = -1;
    }
    sas->frame_generation_ongoing = false;
    pthread_mutex_unlock(&sas->lock);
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
    if (pthread_create(&worker, nullptr, orvik_generate_frame, nullptr) != 0) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Cannot start the traffic worker\n");
        return -1;
    }
    worker_started = true;
    return 0;
}
