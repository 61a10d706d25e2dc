// The confirmed training's arithmetic (see the header).
#include "orvik_window_choice.h"

#include <cstring>

#include "orvik_text.h"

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
            if (best < 0 || sum > best_sum) {
                best = k;
                best_sum = sum;
            }
        }
        taken[best] = true;
        out[count++] = best;
    }
    if (held >= 0 && held < ORVIK_TXCS_ENTRIES && !taken[held])
        out[count - 1] = held;
    return count;
}

int orvik_add_receive_row(const struct txcs *table, int leader, bool left_end, int32_t *out, int count)
{
    if (table == nullptr || out == nullptr || leader < 0 || leader >= ORVIK_TXCS_ENTRIES || count < 0)
        return count;
    const int left = leader % ORVIK_PATTERN_COUNT;
    const int right = leader / ORVIK_PATTERN_COUNT;
    int row[ORVIK_PATTERN_COUNT];
    for (int p = 0; p < ORVIK_PATTERN_COUNT; ++p)
        row[p] = left_end ? p + ORVIK_PATTERN_COUNT * right : left + ORVIK_PATTERN_COUNT * p;
    auto received = [&](int k) {
        return left_end ? table[k].avg_bitrate_ma_R : table[k].avg_bitrate_ma_L;
    };
    bool used[ORVIK_PATTERN_COUNT] = {};
    for (int pick = 0; pick < 2; ++pick) {
        int best = -1;
        for (int p = 0; p < ORVIK_PATTERN_COUNT; ++p)
            if (!used[p] && (best < 0 || received(row[p]) > received(row[best])))
                best = p;
        used[best] = true;
        bool present = false;
        for (int i = 0; i < count; ++i)
            present = present || out[i] == row[best];
        if (!present && count < ORVIK_TXCS_ENTRIES)
            out[count++] = row[best];
    }
    return count;
}

int orvik_confirmation_slot(int window, int finalist_count)
{
    if (finalist_count <= 0 || window < 0)
        return 0;
    const int pass = window / finalist_count;
    const int position = window % finalist_count;
    return pass % 2 == 0 ? position : finalist_count - 1 - position;
}

// Square root without the maths library (the product links the C library
// alone): Newton's iteration, plenty for a margin in kbit/s.
static double square_root(double value)
{
    if (value <= 0.0)
        return 0.0;
    double root = value > 1.0 ? value : 1.0;
    for (int i = 0; i < 64; ++i) {
        const double next = 0.5 * (root + value / root);
        if (next >= root)
            break;
        root = next;
    }
    return root;
}

double orvik_pooled_window_spread(const orvik_pair_windows &windows)
{
    double squares = 0.0;
    int degrees = 0;
    for (const orvik_combination_windows &c : windows.combination) {
        if (c.count < 2)
            continue;
        const double mean = orvik_window_mean_sum(c);
        for (int32_t i = 0; i < c.count; ++i) {
            const double d = static_cast<double>(c.rate_L[i]) + static_cast<double>(c.rate_R[i]) - mean;
            squares += d * d;
        }
        degrees += c.count - 1;
    }
    if (degrees == 0)
        return -1.0;
    return square_root(squares / degrees);
}

int orvik_confirmed_choice(const orvik_pair_windows &windows, int held, double *margin_out)
{
    int best = 0;
    double best_sum = 0.0;
    for (int k = 0; k < ORVIK_TXCS_ENTRIES; ++k) {
        const double sum = orvik_window_mean_sum(windows.combination[k]);
        if (k == 0 || sum > best_sum) {
            best = k;
            best_sum = sum;
        }
    }
    double margin = 0.0;
    if (held >= 0 && held < ORVIK_TXCS_ENTRIES && held != best) {
        const orvik_combination_windows &h = windows.combination[held];
        const orvik_combination_windows &b = windows.combination[best];
        const double spread = orvik_pooled_window_spread(windows);
        if (spread > 0.0 && h.count > 0 && b.count > 0)
            margin = spread * square_root(1.0 / h.count + 1.0 / b.count);
        if (best_sum - orvik_window_mean_sum(h) <= margin)
            best = held;
    }
    if (margin_out != nullptr)
        *margin_out = margin;
    return best;
}

// ---- The choices held between trainings -------------------------------------

namespace {
struct held_choice {
    char key[ORVIK_KEY_LEN];
    int32_t left;
    int32_t right;
};
// More pairs than a mesh of this system has; the oldest entry goes first.
constexpr int ORVIK_HELD_CHOICES = 128;
held_choice held_choices[ORVIK_HELD_CHOICES];
int held_count = 0;
int held_next = 0;
} // namespace

static held_choice *find_held(const char *key)
{
    for (int i = 0; i < held_count; ++i)
        if (std::strncmp(held_choices[i].key, key, sizeof held_choices[i].key) == 0)
            return &held_choices[i];
    return nullptr;
}

void orvik_remember_choice(const char *key, int32_t left, int32_t right)
{
    if (key == nullptr || key[0] == '\0')
        return;
    held_choice *entry = find_held(key);
    if (entry == nullptr) {
        entry = &held_choices[held_next];
        held_next = (held_next + 1) % ORVIK_HELD_CHOICES;
        if (held_count < ORVIK_HELD_CHOICES)
            ++held_count;
        orvik_copy_text(entry->key, sizeof entry->key, key);
    }
    entry->left = left;
    entry->right = right;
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

void orvik_forget_choices()
{
    held_count = 0;
    held_next = 0;
}
