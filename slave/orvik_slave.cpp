#include "orvik_slave.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "orvik_paths.h"
#include "orvik_slv_fallback.h"
#include "orvik_slv_radio.h"
#include "orvik_slv_responder.h"
#include "orvik_slv_state.h"
#include "orvik_slv_server.h"
#include "orvik_slv_traffic.h"
#include "orvik_text.h"
#include "orvik_utils.h"
#include "orvik_version.h"

static constexpr const char *ORVIK_SLAVE_BANNER =
    "Orvik Smart Antenna Slave Application: Version " ORVIK_BANNER_VERSION "\n";

void orvik_manual_mode(const char *text)
{
    int32_t pattern = 0;
    if (orvik_scan_int(text, &pattern) != 1) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Invalid input: %s. Manual mode failed\n", text);
        return;
    }
    orvik_set_rx_pattern(pattern);
    orvik_set_tx_default_pattern(pattern);
    LOG_RECORD(LOG_SLV, LOG_NOTICE, "Manual mode successful: set manual pattern %d\n", pattern);
}

// ---- Signals ---------------------------------------------------------------
// The handlers may interrupt any thread, also one inside printf or holding a
// lock, so they only format into a local buffer and write(2) it.

namespace {

struct signal_text {
    char data[160];
    size_t length = 0;

    void add(const char *text)
    {
        while (*text != '\0' && length + 1 < sizeof data)
            data[length++] = *text++;
    }
    // Decimal number right-aligned in `width` columns.
    void add_number(long long value, int width)
    {
        char digits[24];
        int count = 0;
        bool negative = value < 0;
        unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                                                : static_cast<unsigned long long>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0 && count < 22);
        if (negative)
            digits[count++] = '-';
        for (int pad = count; pad < width; ++pad)
            add(" ");
        while (count > 0 && length + 1 < sizeof data)
            data[length++] = digits[--count];
    }
};

// The warning prefix "[%8ld] ORVIK:W: SLV: " without stdio (clock_gettime is
// async-signal-safe), on the monotonic clock as uptime_ms() counts.
void add_warning_prefix(signal_text &text)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (static_cast<long long>(now.tv_sec) - g_log->start_time.tv_sec) * 1000 +
                   (static_cast<long long>(now.tv_nsec / 1000) - g_log->start_time.tv_usec) / 1000;
    text.add("[");
    text.add_number(static_cast<int32_t>(ms), 8);
    text.add("] ORVIK:W: SLV: ");
}

void write_all(const signal_text &text)
{
    size_t done = 0;
    while (done < text.length) {
        ssize_t n = write(STDOUT_FILENO, text.data + done, text.length - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

} // namespace

// Does nothing, on purpose: a handler rather than SIG_IGN so that the tools
// the slave runs start with the default action. The warning is logged where
// the failed send returns EPIPE; writing it here would raise SIGPIPE again
// when standard output itself is the broken pipe, and the slave would spin.
void orvik_sigpipe_handler(int)
{
}

void orvik_signal_handler(int signal_number)
{
    if (log_enabled(LOG_SLV, LOG_WARNING)) {
        signal_text text;
        add_warning_prefix(text);
        text.add("Signal ");
        text.add_number(signal_number, 0);
        text.add(" received, exiting.\n");
        write_all(text);
    }
    _exit(0);
}

static void install_handler(int signal_number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

// "-s" values: a text that is not a number (or is out of range) counts as 0.
static int32_t manual_value(const char *text)
{
    int32_t value = 0;
    if (orvik_scan_int(text, &value) != 1)
        value = 0;
    return value;
}

int orvik_slave_main(int argc, char **argv)
{
    orvik_paths_init();
    // The log usually goes to a pipe; whole lines keep it readable and nothing
    // but a partial line is lost when SIGTERM ends the process.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int sas_result = orvik_sas_init();
    install_handler(SIGPIPE, orvik_sigpipe_handler);
    install_handler(SIGTERM, orvik_signal_handler);
    log_init(LOG_NOTICE);
    if (sas_result != 0) {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Memory allocation error\n");
        return -1;
    }
    LOG_RECORD(LOG_SLV, LOG_NOTICE, "%s", ORVIK_SLAVE_BANNER);
    long start_time = static_cast<long>(uptime_ms());

    orvik_set_parallel_mode();
    orvik_set_rx_pattern(3);
    orvik_set_tx_default_pattern(3);

    orvik_delayed_init();

    if (orvik_config_load_options(orvik_conf_path()) == 0)
        LOG_RECORD(LOG_SLV, LOG_INFO, "Default orvik settings applied.\n");

    char ifname[ORVIK_LAN_IFNAME_LEN];
    orvik_lan_ifname_copy(ifname);
    char address[ORVIK_IP_LEN] = {};
    orvik_get_brlan_ip(address, sizeof address, ifname);
    pthread_mutex_lock(&sas->lock);
    orvik_copy_text(sas->ip, sizeof sas->ip, address);
    pthread_mutex_unlock(&sas->lock);
    LOG_RECORD(LOG_SLV, LOG_INFO, "%ld Hi!Host IP: %s\n", start_time, address);

    if (argc < 2) {
        sleep(2);
    } else if (strcmp(argv[1], "-1") == 0) {
        orvik_generate_frame(nullptr);
        return 0;
    } else if (strcmp(argv[1], "-m") == 0 && argc >= 3) {
        orvik_manual_mode(argv[2]);
        return 0;
    } else if (strcmp(argv[1], "-s") == 0 && argc >= 3) {
        int32_t tx = manual_value(argv[2]);
        int32_t rx = tx;
        if (argc >= 4) {
            rx = manual_value(argv[3]);
            LOG_RECORD(LOG_SLV, LOG_NOTICE, "Manual antenna configuration: tx:0x%d, rx:0x%d\n", tx, rx);
        } else {
            LOG_RECORD(LOG_SLV, LOG_NOTICE, "Manual antenna configuration: 0x%d\n", tx);
        }
        orvik_set_rx_pattern(rx);
        orvik_set_tx_default_pattern(tx);
    } else {
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Invalid argument %s\n", argv[1]);
        return -1;
    }

    pthread_t responder;
    if (pthread_create(&responder, nullptr, orvik_answer_discovery_forever, nullptr) == 0)
        pthread_detach(responder);
    else
        LOG_RECORD(LOG_SLV, LOG_ERROR, "Cannot start the discovery responder\n");

    LOG_RECORD(LOG_SLV, LOG_INFO, "%ld start socket server\n", static_cast<long>(uptime_ms()));
    int result;
    for (;;) {
        result = orvik_serve_commands_forever();
        sleep(1);
        if (result != -1)
            break;
    }
    LOG_RECORD(LOG_SLV, LOG_INFO, "Exiting\n");
    return result;
}
