// The confirmed training's arithmetic (see the header).
#include "orvik_window_choice.h"

#include <cstring>

#include "orvik_text.h"

// Turns repeated measurement windows of a pair's pattern combinations into a choice, and remembers
// such choices between trainings. Windows gather per combination here; a bad index or a window
// beyond the per-combination maximum is dropped silently, which keeps each count within its arrays
// for the means and spreads computed from them. The spread of windows around their own means then
// decides how big a lead has to be before it counts. Remembered choices live in one fixed table
// shared by the remember, recall and forget calls, where every successful lookup also refreshes an
// entry's age.
void orvik_add_window(orvik_pair_windows *windows, int index, float rate_L, float rate_R)
{
    if (windows == nullptr || index < 0 || index >= ORVIK_TXCS_ENTRIES)
        return;
    orvik_combination_windows &c = windows->combination[index];
    if (c.count < 0 || c.count >= ORVIK_WINDOWS_PER_COMBINATION_MAX)
        return;
    c.rate_L[c.count] = rate_L;
    c.rate_R[c.count] = rate_R;
    ++c.count;
}

// Gives 0 for no windows, so an unmeasured combination compares as the weakest instead of dividing
// by zero. `count` must not exceed the array, which orvik_add_window ensures.
static float mean_of(const float *values, int32_t count)
{
    if (count <= 0)
        return 0.0f;
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i)
        sum += static_cast<double>(values[i]);
    return static_cast<float>(sum / count);
}

float orvik_window_mean_L(const orvik_combination_windows &c)
{
    return mean_of(c.rate_L, c.count);
}

float orvik_window_mean_R(const orvik_combination_windows &c)
{
    return mean_of(c.rate_R, c.count);
}

double orvik_window_mean_sum(const orvik_combination_windows &c)
{
    return static_cast<double>(orvik_window_mean_L(c)) + static_cast<double>(orvik_window_mean_R(c));
}

double orvik_window_mean(const orvik_combination_windows &c, int measure)
{
    if (measure == ORVIK_MEASURE_L)
        return static_cast<double>(orvik_window_mean_L(c));
    if (measure == ORVIK_MEASURE_R)
        return static_cast<double>(orvik_window_mean_R(c));
    // Any other measure value means the two-way sum; window_value follows the same rule, so
    // deviations and means stay comparable.
    return orvik_window_mean_sum(c);
}

static double window_value(const orvik_combination_windows &c, int i, int measure)
{
    const double l = static_cast<double>(c.rate_L[i]);
    const double r = static_cast<double>(c.rate_R[i]);
    return measure == ORVIK_MEASURE_L ? l : measure == ORVIK_MEASURE_R ? r : l + r;
}

// Picks the largest two-way sum over and over, marking each pick as taken. Equal sums go to the
// lower index. The result has `finalists` entries, capped at the table size, so `out` needs that
// much room.
int orvik_rank_finalists(const struct txcs *table, int finalists, int held, int32_t *out)
{
    if (table == nullptr || out == nullptr || finalists <= 0)
        return 0;
    if (finalists > ORVIK_TXCS_ENTRIES)
        finalists = ORVIK_TXCS_ENTRIES;
    bool taken[ORVIK_TXCS_ENTRIES] = {};
    int count = 0;
    while (count < finalists) {
        int best = -1;
        double best_sum = 0.0;
        for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
            if (taken[k])
                continue;
            const double sum = static_cast<double>(table[k].avg_bitrate_ma_L + table[k].avg_bitrate_ma_R);
            // The first free entry is accepted whatever its sum, so an all-zero table still yields
            // finalists and `best` is a valid index after the loop.
            if (best < 0 || sum > best_sum) {
                best = k;
                best_sum = sum;
            }
        }
        taken[best] = true;
        out[count++] = best;
    }
    // The held combination takes the last place if it did not rank, so it is measured again too:
    // picks 5, 2, 9 with 7 held become 5, 2, 7. With a single finalist it replaces the top pick.
    if (held >= 0 && held < ORVIK_TXCS_ENTRIES && !taken[held])
        out[count - 1] = held;
    return count;
}

// Lists the combinations that differ from `chosen` at one end alone. If there are 4 patterns,
// combination 6 is left 2 and right 1: the left end gives 4, 5, 6, 7 and the right end 2, 6, 10,
// 14.
int orvik_receive_row(int chosen, bool left_end, int32_t *out)
{
    if (out == nullptr || chosen < 0 || chosen >= ORVIK_TXCS_ENTRIES)
        return 0;
    const int left = chosen % ORVIK_PATTERN_COUNT;
    const int right = chosen / ORVIK_PATTERN_COUNT;
    for (int p = 0; p < ORVIK_PATTERN_COUNT; ++p)
        out[p] = left_end ? p + ORVIK_PATTERN_COUNT * right : left + ORVIK_PATTERN_COUNT * p;
    return ORVIK_PATTERN_COUNT;
}

// Square root without the maths library (the product links the C library
// alone): Newton's iteration, plenty for a margin in kbit/s.
static double square_root(double value)
{
    if (value <= 0.0)
        return 0.0;
    // The start must not lie below the root, which holds for the larger of the value and 1. From
    // there the steps fall towards the root (for 9: 9, 5, 3.4, 3.02), so a step that no longer
    // falls means the iteration has settled.
    double root = value > 1.0 ? value : 1.0;
    for (int i = 0; i < 64; ++i) {
        const double next = 0.5 * (root + value / root);
        if (next >= root)
            break;
        root = next;
    }
    return root;
}

// Estimates the spread of a single window from the sweep alone: the root mean square, over all
// entries, of plain minus `ma` bitrate, times `drift_factor`. For the sum, opposite drifts cancel:
// +30 left and -10 right count as 20.
double orvik_sweep_window_spread(const struct txcs *table, int measure, double drift_factor)
{
    if (table == nullptr)
        return 0.0;
    double squares = 0.0;
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
        const struct txcs &e = table[k];
        const double drift_L = static_cast<double>(e.avg_bitrate_L) - static_cast<double>(e.avg_bitrate_ma_L);
        const double drift_R = static_cast<double>(e.avg_bitrate_R) - static_cast<double>(e.avg_bitrate_ma_R);
        const double drift = measure == ORVIK_MEASURE_L ? drift_L : measure == ORVIK_MEASURE_R ? drift_R
                                                                                                : drift_L + drift_R;
        squares += drift * drift;
    }
    return drift_factor * square_root(squares / ORVIK_TXCS_ENTRIES);
}

// Pools deviations from each combination's own mean, so real differences between combinations do
// not inflate the spread. Windows 100, 104 and 200, 206 give squares 8 + 18 over 2 degrees, about
// 3.6. Returns -1 when no combination has two windows; callers must expect that.
double orvik_pooled_spread(const orvik_pair_windows &windows, int measure, int *degrees_out)
{
    double squares = 0.0;
    int degrees = 0;
    for (const orvik_combination_windows &c : windows.combination) {
        if (c.count < 2)
            continue;
        const double mean = orvik_window_mean(c, measure);
        for (int32_t i = 0; i < c.count; ++i) {
            const double d = window_value(c, i, measure) - mean;
            squares += d * d;
        }
        degrees += c.count - 1;
    }
    if (degrees_out != nullptr)
        *degrees_out = degrees;
    if (degrees == 0)
        return -1.0;
    return square_root(squares / degrees);
}

double orvik_pooled_window_spread(const orvik_pair_windows &windows)
{
    return orvik_pooled_spread(windows, ORVIK_MEASURE_SUM, nullptr);
}

double orvik_judged_spread(const orvik_pair_windows &windows, int measure, double sweep_spread)
{
    int degrees = 0;
    const double pooled = orvik_pooled_spread(windows, measure, &degrees);
    if (degrees >= 2)
        return pooled;
    // With fewer than two degrees the pooled value rests on too little, so the larger estimate
    // wins: pooled 5 against sweep 12 gives 12. The -1 for "no estimate" loses to any real spread.
    return pooled > sweep_spread ? pooled : sweep_spread;
}

// Writes the best candidate first, then the rivals it has not clearly beaten. `out` needs room for
// `count` entries and must not be the `candidates` array, whose first element would be overwritten
// before the second walk reads it.
int orvik_in_doubt(const orvik_pair_windows &windows, const int32_t *candidates, int count, int measure, double spread,
                   double doubt, double indifference, int32_t *out)
{
    if (candidates == nullptr || out == nullptr || count <= 0)
        return 0;
    int best = -1;
    for (int i = 0; i < count; ++i) {
        const int k = candidates[i];
        if (k < 0 || k >= ORVIK_TXCS_ENTRIES)
            continue;
        if (best < 0 || orvik_window_mean(windows.combination[k], measure) >
                            orvik_window_mean(windows.combination[best], measure))
            best = k;
    }
    if (best < 0)
        return 0;
    const orvik_combination_windows &b = windows.combination[best];
    const double best_mean = orvik_window_mean(b, measure);
    int written = 0;
    out[written++] = best;
    for (int i = 0; i < count; ++i) {
        const int k = candidates[i];
        if (k < 0 || k >= ORVIK_TXCS_ENTRIES || k == best)
            continue;
        const orvik_combination_windows &c = windows.combination[k];
        // Without windows on both sides there is no error to compute, and the division below needs
        // counts above zero.
        if (c.count <= 0 || b.count <= 0)
            continue;
        const double error = spread > 0.0 ? spread * square_root(1.0 / c.count + 1.0 / b.count) : 0.0;
        // Example: spread 10 with two windows each gives error 10; doubt 2, indifference 0.01 and
        // a best mean of 1000 set the limit at 20 - 10 = 10. A rival at 995 stays in doubt, one at
        // 985 is out.
        if (best_mean - orvik_window_mean(c, measure) < doubt * error - indifference * best_mean)
            out[written++] = k;
    }
    return written;
}

// Picks the candidate with the fewest windows, the earlier one on a tie, so repeated calls spread
// windows evenly in list order. Returns -1 without a valid candidate.
int orvik_next_window(const orvik_pair_windows &windows, const int32_t *candidates, int count)
{
    int next = -1;
    for (int i = 0; candidates != nullptr && i < count; ++i) {
        const int k = candidates[i];
        if (k < 0 || k >= ORVIK_TXCS_ENTRIES)
            continue;
        if (next < 0 || windows.combination[k].count < windows.combination[next].count)
            next = k;
    }
    return next;
}

// A single window is not enough to confirm a combination, however high its rate; -1 means none has
// two.
int orvik_best_confirmed(const orvik_pair_windows &windows)
{
    int best = -1;
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
        const orvik_combination_windows &c = windows.combination[k];
        if (c.count >= 2 && (best < 0 || orvik_window_mean_sum(c) > orvik_window_mean_sum(windows.combination[best])))
            best = k;
    }
    return best;
}

int orvik_confirmed_choice(const orvik_pair_windows &windows, int held, int fallback, double indifference,
                           double *margin_out)
{
    if (margin_out != nullptr)
        *margin_out = 0.0;
    int best = orvik_best_confirmed(windows);
    if (best < 0)
        return fallback;
    // The held combination can defend its place only with two windows of its own.
    if (held >= 0 && held < ORVIK_TXCS_ENTRIES && held != best && windows.combination[held].count >= 2) {
        const orvik_combination_windows &h = windows.combination[held];
        const orvik_combination_windows &b = windows.combination[best];
        const double spread = orvik_pooled_window_spread(windows);
        double margin = spread > 0.0 ? spread * square_root(1.0 / h.count + 1.0 / b.count) : 0.0;
        const double most = indifference * orvik_window_mean_sum(b);
        // Caps the noise margin at a share of the best sum, so noisy windows cannot protect a much
        // weaker held choice. Error 10, best sum 1000 and indifference 0.005 give margin 5: held
        // at 996 stays, at 994 it is replaced.
        if (margin > most)
            margin = most;
        if (margin_out != nullptr)
            *margin_out = margin;
        if (orvik_window_mean_sum(b) - orvik_window_mean_sum(h) <= margin)
            best = held;
    }
    return best;
}

// ---- The choices held between trainings -------------------------------------

namespace {
// Keeps two choices per key: an unsettled training updates the latest one and leaves the settled
// one standing.
struct held_choice {
    char key[ORVIK_KEY_LEN];
    int32_t left;   // latest training's choice
    int32_t right;
    bool has_held;  // a settled choice is held
    int32_t held_left;
    int32_t held_right;
    uint32_t used;  // when last remembered or recalled: the least recent gives way
};
held_choice held_choices[ORVIK_HELD_CHOICES];
// Slots from 0 up to this count are in use; lookups never read beyond it.
int held_count = 0;
uint32_t use_clock = 0;
} // namespace

static held_choice *find_held(const char *key)
{
    for (int i = 0; i < held_count; ++i)
        if (std::strncmp(held_choices[i].key, key, sizeof held_choices[i].key) == 0) {
            held_choices[i].used = ++use_clock;
            return &held_choices[i];
        }
    return nullptr;
}

void orvik_remember_choice(const char *key, int32_t left, int32_t right, bool settled)
{
    if (key == nullptr || key[0] == '\0')
        return;
    held_choice *entry = find_held(key);
    if (entry == nullptr) {
        int slot = held_count;
        if (held_count < ORVIK_HELD_CHOICES) {
            ++held_count;
        } else {
            // The table is full, so the entry with the oldest use stamp is given up.
            slot = 0;
            for (int i = 1; i < held_count; ++i)
                if (held_choices[i].used < held_choices[slot].used)
                    slot = i;
        }
        // The slot is cleared before it is filled, so a new key cannot inherit the settled choice
        // of the one it displaces.
        entry = &held_choices[slot];
        *entry = held_choice{};
        orvik_copy_text(entry->key, sizeof entry->key, key);
        entry->used = ++use_clock;
    }
    entry->left = left;
    entry->right = right;
    // After a settled (1, 2) and then an unsettled (3, 0), orvik_recall_choice gives (3, 0) and
    // orvik_recall_held still gives (1, 2).
    if (settled) {
        entry->has_held = true;
        entry->held_left = left;
        entry->held_right = right;
    }
}

bool orvik_recall_choice(const char *key, int32_t *left, int32_t *right)
{
    if (key == nullptr || left == nullptr || right == nullptr)
        return false;
    const held_choice *entry = find_held(key);
    if (entry == nullptr)
        return false;
    *left = entry->left;
    *right = entry->right;
    return true;
}

// False leaves the outputs untouched, also when the key is known but has never had a settled
// choice.
bool orvik_recall_held(const char *key, int32_t *left, int32_t *right)
{
    if (key == nullptr || left == nullptr || right == nullptr)
        return false;
    const held_choice *entry = find_held(key);
    if (entry == nullptr || !entry->has_held)
        return false;
    *left = entry->held_left;
    *right = entry->held_right;
    return true;
}

void orvik_forget_choices()
{
    // Emptying the count is enough: old slots are no longer searched and are cleared on reuse.
    held_count = 0;
    use_clock = 0;
}
