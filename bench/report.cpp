// SPDX-License-Identifier: MIT
// ambrix-bench-report: reads the JSON results of one benchmark run
// (Google Benchmark's --benchmark_out files) and prints the table of ratios,
// each beside its goal where it has one.
//
//   ambrix-bench-report results/*.json
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// One benchmark's result. NaN stands for "not measured": it passes through the divisions and
// subtractions in main, fmt prints it as "n/a" and verdict gives no judgement on it, so a missing
// run leaves a gap in the table instead of stopping the report.
struct Figure {
    double ns = NAN;     // wall time per iteration
    double cpuNs = NAN;  // CPU time of the calling thread per iteration
    // Numeric fields of the run by their JSON name, in whatever unit the benchmark wrote them;
    // toNs is not applied here, so readers scale by hand (a "_us" counter times 1e3 before
    // fmtTime).
    std::map<std::string, double> counters;
};
// Filled by load from each file in turn and keyed by normalised name. The sections look up names
// built from strings, so renaming a benchmark turns its cells into "n/a" without an error.
std::map<std::string, Figure> figures;

double toNs(double value, const std::string& unit) {
    if (unit == "us") return value * 1e3;
    if (unit == "ms") return value * 1e6;
    if (unit == "s") return value * 1e9;
    return value;
}

// "threads/raw/x/real_time/threads:4" -> "threads/raw/x/threads:4"
std::string normalise(std::string name) {
    // These parts come from how a benchmark was registered, not from what it measures, so they are
    // dropped from the key. Parts not matched, such as sizes and "/threads:4", stay and must
    // appear in the lookups.
    static const std::regex noise("/real_time|/iterations:[0-9]+|/min_time:[0-9.]+");
    return std::regex_replace(name, noise, "");
}

// Merges one result file into figures. Files are read in argument order, and where two hold the
// same benchmark at the same rank (both medians or both single runs) the later one overwrites the
// earlier.
void load(const std::string& path) {
    std::ifstream in(path);
    // With exceptions off, a missing or malformed file yields a discarded value; it is reported on
    // stderr and the remaining files are still read.
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("benchmarks")) {
        std::fprintf(stderr, "skipping %s: not a benchmark result\n", path.c_str());
        return;
    }
    for (const json& run : doc["benchmarks"]) {
        // Results without "run_type" count as single iterations. Of the aggregates only the median
        // is kept; mean, deviation and the like would otherwise overwrite it under the same
        // run_name.
        const bool aggregate = run.value("run_type", "iteration") == "aggregate";
        if (aggregate && run.value("aggregate_name", "") != "median") continue;
        // This comes before the map access below, so a failed run creates no entry and its figures
        // read as NaN rather than as a bogus time.
        if (run.contains("error_occurred") && run["error_occurred"].get<bool>()) continue;
        // "run_name" is preferred because "name" carries a suffix such as "_median" on aggregates,
        // which would put the median under a different key from its repetitions.
        const std::string name = normalise(run.value("run_name", run.value("name", "")));
        Figure& f = figures[name];
        // A median, where there is one, wins over the single repetitions.
        if (!aggregate && !std::isnan(f.ns) && f.counters.count("_median")) continue;
        // Without a median the last repetition read stays, as each one overwrites the one before.
        f.ns = toNs(run.value("real_time", NAN), run.value("time_unit", "ns"));
        f.cpuNs = toNs(run.value("cpu_time", NAN), run.value("time_unit", "ns"));
        // Google Benchmark writes user counters as plain fields beside its own, so this picks up
        // "abx_us" as well as "items_per_second" and "iterations". Strings and booleans are passed
        // over.
        for (auto it = run.begin(); it != run.end(); ++it)
            if (it.value().is_number() && it.key() != "real_time" && it.key() != "cpu_time")
                f.counters[it.key()] = it.value().get<double>();
        // A marker, not a measurement: it tells the check above that this entry already holds a
        // median, so single runs read later, also from another file, leave it alone.
        if (aggregate) f.counters["_median"] = 1;
    }
}

// Uses find rather than operator[], which would add an empty entry for each name asked for and so
// alter what the later loops over figures see.
double ns(const std::string& name) {
    auto it = figures.find(name);
    return it == figures.end() ? NAN : it->second.ns;
}
double cpu(const std::string& name) {
    auto it = figures.find(name);
    return it == figures.end() ? NAN : it->second.cpuNs;
}
// NaN both when the benchmark is absent and when it ran without this counter; callers test for NaN
// to leave out optional rows.
double counter(const std::string& name, const std::string& key) {
    auto it = figures.find(name);
    if (it == figures.end()) return NAN;
    auto c = it->second.counters.find(key);
    return c == it->second.counters.end() ? NAN : c->second;
}

// The format must take exactly one double. Text beyond 63 characters is cut.
std::string fmt(double v, const char* format = "%.2f") {
    if (std::isnan(v)) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}
// Picks the unit by size: 2500000 gives "2.50 ms", 1500 gives "1.5 us", 420 gives "420 ns". A
// negative difference, possible where raw is subtracted from abx, falls through to the last line
// and prints in ns.
std::string fmtTime(double nanoseconds) {
    if (std::isnan(nanoseconds)) return "n/a";
    if (nanoseconds >= 1e6) return fmt(nanoseconds / 1e6, "%.2f ms");
    if (nanoseconds >= 1e3) return fmt(nanoseconds / 1e3, "%.1f us");
    return fmt(nanoseconds, "%.0f ns");
}

// Counted by verdict as a side effect and printed at the end of main, so verdict must be called
// once per judged row and not at all for a row without a goal.
int missed = 0;
// "ok" / "MISSED" for a goal `ratio <= limit` (or >= when `atLeast`).
std::string verdict(double ratio, double limit, bool atLeast = false) {
    // A ratio that could not be formed is neither met nor missed, so goals of benchmarks that were
    // not run do not raise the count.
    if (std::isnan(ratio)) return "";
    const bool ok = atLeast ? ratio >= limit : ratio <= limit;
    if (!ok) ++missed;
    return ok ? "ok" : "MISSED";
}

// Prints one Markdown table row. The widths are minimums: a longer text pushes its row out of line
// but is not cut. Cells without a figure are passed as "".
void row(const std::string& what, const std::string& a, const std::string& b, const std::string& ratio,
         const std::string& goal, const std::string& verdictText) {
    std::printf("| %-44s | %12s | %12s | %8s | %-10s | %-6s |\n", what.c_str(), a.c_str(), b.c_str(), ratio.c_str(),
                goal.c_str(), verdictText.c_str());
}
void heading(const std::string& title, const std::string& a, const std::string& b) {
    std::printf("\n%s\n\n", title.c_str());
    row("", a, b, "ratio", "goal", "");
    // Each run of dashes is two longer than the column width in row, for the blanks around the
    // text (44 + 2 = 46); change both together.
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(10, '-').c_str(), std::string(12, '-').c_str(),
                std::string(8, '-').c_str());
}

// The service sizes present, in ascending order.
std::vector<std::string> serviceSizes() {
    // Keyed by number so that 2000 comes before 10000, which sorting as text would reverse. The
    // original digits are kept as the value because benchmark names are rebuilt from them.
    std::map<long, std::string> sizes;
    static const std::regex size("^service/([0-9]+)/");
    for (const auto& [name, f] : figures) {
        std::smatch m;
        if (std::regex_search(name, m, size)) sizes[std::stol(m[1])] = m[1];
    }
    std::vector<std::string> out;
    for (const auto& [n, text] : sizes) out.push_back(text);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) load(argv[i]);
    // Reached without arguments and also when no file held a usable result.
    if (figures.empty()) {
        std::fprintf(stderr, "usage: ambrix-bench-report RESULT.json...\n");
        return 2;
    }

    heading("1. Library overhead per call (one servant process, loopback)", "abx", "raw proxy");
    for (const char* op : {"GetUserNameByID", "GetUserAttributes/20", "GetUserGroup/1000"}) {
        // The raw benchmarks carry the proxy's method names, which differ in the first letter
        // only: "GetUserAttributes/20" is looked up as "call/raw/getUserAttributes/20".
        std::string rawOp = op;
        rawOp[0] = 'g';
        const double a = ns(std::string("call/abx/") + op), r = ns("call/raw/" + rawOp);
        row(std::string(op) + " abx/raw, separate runs", fmtTime(a), fmtTime(r), fmt(a / r), "", "");
        // The goal is judged on the paired run: the two calls in turns.
        const std::string pair = std::string("pair/") + op;
        // Both counters come from the same run, so drift of the machine between runs does not
        // enter the ratio: abx_us 105 and raw_us 100 give 1.05, within 1.10.
        const double pa = counter(pair, "abx_us") * 1e3, pr = counter(pair, "raw_us") * 1e3;
        if (!std::isnan(pa))
            row(std::string(op) + " abx/raw, in turns", fmtTime(pa), fmtTime(pr), fmt(pa / pr), "<= 1.10",
                verdict(pa / pr, 1.10));
    }
    {
        const double r = ns("call/raw/getUserNameByID"), p = ns("call/raw/ice_ping");
        row("raw getUserNameByID / ice_ping", fmtTime(r), fmtTime(p), fmt(r / p), "", "");
    }
    // The library's own work runs on the calling thread: the difference of
    // that thread's CPU time is what the library adds, free of the network's
    // wall-clock noise.
    for (const char* op : {"GetUserNameByID", "GetUserAttributes/20", "GetUserGroup/1000"}) {
        std::string rawOp = op;
        rawOp[0] = 'g';
        const double a = cpu(std::string("call/abx/") + op), r = cpu("call/raw/" + rawOp);
        // The goal is a text for the reader; no verdict is taken, so this row cannot count as
        // missed.
        row(std::string(op) + ": library adds (CPU)", fmtTime(a - r), "", "", "few us", "");
    }

    heading("2. Threads through the shared proxy (calls/s)", "abx", "raw proxy");
    double abx1 = NAN, raw1 = NAN, own1 = NAN;
    // 1 has to come first: that pass sets abx1, raw1 and own1, by which the scaling figures of the
    // later passes are divided.
    for (int t : {1, 2, 4, 8, 16}) {
        const std::string suffix = "/threads:" + std::to_string(t);
        const double a = counter("threads/abx/GetUserNameByID" + suffix, "items_per_second");
        const double r = counter("threads/raw/getUserNameByID" + suffix, "items_per_second");
        if (t == 1) abx1 = a, raw1 = r;
        row(std::to_string(t) + " threads: abx/raw calls per second", fmt(a, "%.0f"), fmt(r, "%.0f"), fmt(a / r),
            "", "");
        // Under the same load (each thread calls both in turns), the ratio of
        // the latencies is the ratio of the rates either would reach.
        const std::string pair = "pair/threads/GetUserNameByID" + suffix;
        const double pa = counter(pair, "abx_us"), pr = counter(pair, "raw_us");
        // Raw over abx, the inverse of section 1, because a rate is the inverse of a latency: raw
        // 100 us and abx 110 us give 0.91, which meets the goal of at least 0.90.
        if (!std::isnan(pa))
            row(std::to_string(t) + " threads, in turns: raw/abx latency", fmt(pa, "%.0f us"), fmt(pr, "%.0f us"),
                fmt(pr / pa), ">= 0.90", verdict(pr / pa, 0.90, true));
        // Here the two value columns hold factors, not rates: 40000 calls/s at 4 threads over
        // 10000 at one prints 4.00.
        row(std::to_string(t) + " threads: scaling over 1 thread", fmt(a / abx1), fmt(r / raw1), "", "", "");
        const double own = counter("threads/raw_own_connection/getUserNameByID" + suffix, "items_per_second");
        if (t == 1) own1 = own;
        // The last column carries the growth over one thread in place of a verdict.
        if (!std::isnan(own))
            row(std::to_string(t) + " threads: raw, a connection per thread", fmt(own, "%.0f"), "", "",
                "", fmt(own / own1) + "x");
    }

    heading("3. Text conversion (library / one iconv call, converter opened once)", "abx", "opened once");
    for (const char* way : {"encode", "decode"})
        for (const char* size : {"16", "1024", "65536"}) {
            const double a = ns(std::string("text/abx/") + way + "/" + size);
            const double o = ns(std::string("text/once/") + way + "/" + size);
            // Only the 1 KiB text has a goal. The conditional below also keeps verdict from being
            // called for the other sizes, which would add to the missed count.
            const bool goal = std::string(size) == "1024";
            row(std::string(way) + " " + size + " B", fmtTime(a), fmtTime(o), fmt(a / o), goal ? "<= 3" : "",
                goal ? verdict(a / o, 3.0) : "");
        }

    // The library's share of an entry is abx - raw (conversion, records,
    // marker search); the raw share grows on its own with answers of
    // hundreds of megabytes (the middleware's buffers, the heap).
    heading("4. Marker test: time per entry of abx_GetUserGroup (library = abx - raw)", "library/entry",
            "raw/entry");
    // Entry sizes are handled apart, each with its own base, since the cost per entry depends on
    // the bytes in it.
    for (const char* bytes : {"16", "4096"}) {
        double base = NAN;
        std::vector<std::string> counts;
        // The group counts are taken from the names present, so a run with other counts needs no
        // change here.
        for (const auto& [name, f] : figures) {
            static const std::regex marker("^marker/abx/GetUserGroup/([0-9]+)x([0-9]+)$");
            std::smatch m;
            if (std::regex_match(name, m, marker) && m[2] == bytes) counts.push_back(m[1]);
        }
        // The map yields names in text order (1000, 10000, 2000). Numeric order is needed because
        // base is set at 1000 and must be there before larger counts are divided by it.
        std::sort(counts.begin(), counts.end(),
                  [](const std::string& x, const std::string& y) { return std::stol(x) < std::stol(y); });
        for (const std::string& count : counts) {
            const std::string size = count + "x" + bytes;
            // per_entry is in seconds, hence the factor to nanoseconds.
            const double a = counter("marker/abx/GetUserGroup/" + size, "per_entry") * 1e9;
            const double r = counter("marker/raw/getUserGroup/" + size, "per_entry") * 1e9;
            const double library = a - r;
            // Later rows compare the library's share alone: 500 - 300 = 200 ns at 1000 groups and
            // 260 ns at a larger count give 1.30, within 1.5. Without a run at 1000, base stays
            // NaN and those rows show "n/a" unjudged.
            if (count == "1000") base = library;
            const bool large = std::stol(count) > 1000;
            row(count + " groups of " + bytes + " B" + (large ? ": library vs 1000" : ": abx/raw"), fmtTime(library),
                fmtTime(r), large ? fmt(library / base) : fmt(a / r), large ? "<= 1.5" : "",
                large ? verdict(library / base, 1.5) : "");
        }
    }

    // Sizes come from "service/N/" names alone, so LDAP and PostgreSQL figures appear only at a
    // size that also has a service result.
    const std::vector<std::string> sizes = serviceSizes();
    if (!sizes.empty()) {
        // With a single size both names are the same, and the ratios below compare a figure with
        // itself.
        const std::string small = sizes.front(), big = sizes.back();
        heading("5. Reference service: latency at " + big + " users / at " + small + " users", big, small);
        // Operations whose latency should hardly grow with the directory; each is judged between
        // the smallest and the largest size, and sizes in between are not compared.
        const char* indexed[] = {"raw/getUserNameByID", "abx/GetUserNameByID", "raw/getUserGroup",
                                 "raw/getUserByGroup", "raw/getUserNameByGroup", "raw/getUserAttributes",
                                 "raw/validateToken"};
        for (const char* op : indexed) {
            const double b = ns("service/" + big + "/" + op), s = ns("service/" + small + "/" + op);
            row(op, fmtTime(b), fmtTime(s), fmt(b / s), "<= 1.5", verdict(b / s, 1.5));
        }
        {
            const double b = ns("service/" + big + "/raw/createStoken"), s = ns("service/" + small + "/raw/createStoken");
            row("raw/createStoken (checks the password)", fmtTime(b), fmtTime(s), fmt(b / s), "", "");
        }
        // This table has eight columns, so it is printed directly instead of through row; header,
        // dashes and the loop's format must keep the same widths.
        std::printf("\n| %-10s | %14s | %9s | %12s | %23s | %22s | %12s | %19s |\n", "users", "import users/s",
                    "import s", "store B/user", "peak RSS B/user: import", "RSS B/user: serving", "check (min)",
                    "check (baseline)");
        std::printf("|------------|----------------|-----------|--------------|-------------------------|"
                    "------------------------|--------------|---------------------|\n");
        for (const std::string& n : sizes) {
            const std::string p = "service/" + n + "/";
            std::printf("| %-10s | %14s | %9s | %12s | %23s | %22s | %12s | %19s |\n", n.c_str(),
                        fmt(counter(p + "import", "import_users_per_s"), "%.0f").c_str(),
                        fmt(counter(p + "import", "import_s"), "%.1f").c_str(),
                        fmt(counter(p + "import", "store_bytes_per_user"), "%.0f").c_str(),
                        fmt(counter(p + "import", "import_rss_bytes_per_user"), "%.0f").c_str(),
                        fmt(counter(p + "import", "rss_bytes_per_user"), "%.0f").c_str(),
                        fmtTime(ns(p + "password/checkPassword/min")).c_str(),
                        fmtTime(ns(p + "password/checkPassword/baseline")).c_str());
        }
        if (sizes.size() > 1) {
            // The fixed part of a server's memory dominates at small sizes;
            // the growth between the sizes is what a user costs.
            const std::string ps = "service/" + small + "/import", pb = "service/" + big + "/import";
            // Not zero, as the sizes are distinct numbers. Example: 60 MiB at 1000 users and 260
            // MiB at 101000 give 200 x 1048576 / 100000, printed as 2097 bytes per added user.
            const double users = std::stod(big) - std::stod(small);
            const double serving = (counter(pb, "rss_MiB") - counter(ps, "rss_MiB")) * 1048576.0 / users;
            std::printf("\nServing server's memory per added user (%s to %s users): %s bytes\n", small.c_str(),
                        big.c_str(), fmt(serving, "%.0f").c_str());
        }
        for (const std::string& n : sizes) {
            const double l = ns("ldap/" + n + "/search_cn");
            const std::string raw = "service/" + n + "/beside_ping/raw/getUserNameByID",
                              abx = "service/" + n + "/beside_ping/abx/GetUserNameByID";
            const double rawRead = counter(raw, "read_us"), abxRead = counter(abx, "read_us");
            // The section opens for a directory server figure or a raw read figure; an abx read
            // alone does not open it.
            if (std::isnan(l) && std::isnan(rawRead)) continue;
            heading("6. One user's name at " + n + " users: the service's cost over a round trip, and the directory server",
                    "read", "reference");
            if (!std::isnan(rawRead)) {
                // What the service adds to a bare round trip: the read and an
                // ice_ping in turns on one connection.
                const double ping = counter(raw, "ping_us");
                // 115 us for the read against 104 us for the ping gives 1.11, so the service may
                // add up to 15 percent to a bare round trip.
                row("getUserNameByID / ice_ping, one connection", fmtTime(rawRead * 1e3), fmtTime(ping * 1e3),
                    fmt(rawRead / ping), "<= 1.15", verdict(rawRead / ping, 1.15));
            }
            if (!std::isnan(abxRead)) {
                const double ping = counter(abx, "ping_us");
                row("abx_GetUserNameByID / ice_ping beside it", fmtTime(abxRead * 1e3), fmtTime(ping * 1e3),
                    fmt(abxRead / ping), "", "");
            }
            if (!std::isnan(l)) {
                const double a = ns("service/" + n + "/abx/GetUserNameByID");
                row("abx_GetUserNameByID / ldap_search_ext_s (cn)", fmtTime(a), fmtTime(l), fmt(a / l), "< 1",
                    verdict(a / l, 1.0));
            }
        }
    }
    for (const std::string& n : sizes) {
        const std::string p = "service/" + n + "/load/", l = "ldap/" + n + "/";
        // The storm's login rate decides whether the load section is printed for this size; other
        // figures missing from it show as "n/a".
        if (std::isnan(counter(p + "storm", "logins_per_s"))) continue;
        // Shorthand for a counter under "service/N/load/". It refers to p, so it is valid within
        // this pass of the loop.
        auto c = [&](const std::string& name, const char* key) { return counter(p + name, key); };
        heading("7. The service under load at " + n + " users (one run each; each figure beside its reference)",
                "figure", "reference");
        const double idle50 = c("storm", "idle_p50_us"), idle99 = c("storm", "idle_p99_us");
        const double storm50 = c("storm", "storm_p50_us"), storm99 = c("storm", "storm_p99_us");
        const std::string clients = fmt(c("storm", "clients"), "%.0f");
        row("lookup p50: login storm (" + clients + " clients) / idle", fmtTime(storm50 * 1e3), fmtTime(idle50 * 1e3),
            fmt(storm50 / idle50), "", "");
        row("lookup p99: login storm / idle", fmtTime(storm99 * 1e3), fmtTime(idle99 * 1e3), fmt(storm99 / idle99),
            "<= 2", verdict(storm99 / idle99, 2));
        row("lookup max during the storm", fmtTime(c("storm", "storm_max_us") * 1e3), "", "", "", "");
        // Goal: 0.8 x cores / one verification's time.
        const double logins = c("storm", "logins_per_s");
        // login_ms is turned into seconds. With 8 cores and 50 ms per login the goal is 0.8 x 8 /
        // 0.05 = 128 logins/s, so 140 logins/s gives 1.09 and meets it.
        const double goal = 0.8 * c("storm", "cores") / (c("storm", "login_ms") / 1e3);
        row("logins/s / (0.8 x cores / one login's time)", fmt(logins, "%.0f"), fmt(goal, "%.0f"), fmt(logins / goal),
            ">= 1", verdict(logins / goal, 1, true));
        row("one login (idle)", fmtTime(c("storm", "login_ms") * 1e6), "", "", "", "");
        for (const char* op : {"createStoken", "updateUserAttribute"}) {
            // Judges how well concurrent writes share their cost: 16 clients together must reach
            // ten times the rate of one.
            const double one = c(std::string(op) + "/1", "calls_per_s"), many = c(std::string(op) + "/16", "calls_per_s");
            row(std::string(op) + "/s: 16 clients / 1 client", fmt(many, "%.0f"), fmt(one, "%.0f"), fmt(many / one),
                ">= 10", verdict(many / one, 10, true));
            for (const char* k : {"1", "16"}) {
                const double mine = c(std::string(op) + "/" + k, "calls_per_s");
                const double ldap = counter(l + "modify/" + k, "calls_per_s");
                // Without a directory server run for this client count the comparison is left out,
                // while the row above stands on its own.
                if (std::isnan(ldap)) continue;
                row(std::string(op) + "/s / ldapmodify/s, " + k + " client(s)", fmt(mine, "%.0f"), fmt(ldap, "%.0f"),
                    fmt(mine / ldap), "", "");
            }
        }
        {
            const double empty = c("tokens_at_scale", "empty_per_s"), live = c("tokens_at_scale", "live_per_s");
            // Rates are divided before over after, so the ratio is the slowdown: 1100 per second
            // at first and 1000 with the live tokens give 1.10.
            row("createStoken/s: before / at " + fmt(c("tokens_at_scale", "live_tokens"), "%.0f") + " live tokens",
                fmt(empty, "%.0f"), fmt(live, "%.0f"), fmt(empty / live), "<= 1.2", verdict(empty / live, 1.2));
        }
        // The median carries the goal; the p99 row below is shown without one.
        const double alone = c("beside_writer", "alone_p50_us"), beside = c("beside_writer", "writer_p50_us");
        row("lookup p50: one writer looping / alone", fmtTime(beside * 1e3), fmtTime(alone * 1e3), fmt(beside / alone),
            "<= 1.3", verdict(beside / alone, 1.3));
        row("lookup p99: one writer looping / alone", fmtTime(c("beside_writer", "writer_p99_us") * 1e3),
            fmtTime(c("beside_writer", "alone_p99_us") * 1e3),
            fmt(c("beside_writer", "writer_p99_us") / c("beside_writer", "alone_p99_us")), "", "");
        const double reads1 = c("abx_reads/1", "calls_per_s");
        for (const char* t : {"1", "2", "4", "8", "16"}) {
            const double r = c(std::string("abx_reads/") + t, "calls_per_s");
            // The scaling goal applies to the 16-thread row alone, and verdict is skipped for the
            // others so that they cannot count as missed.
            const bool last = std::string(t) == "16";
            row(std::string("library reads/s, ") + t + " threads / 1 thread", fmt(r, "%.0f"), fmt(reads1, "%.0f"),
                fmt(r / reads1), last ? ">= 8" : "", last ? verdict(r / reads1, 8, true) : "");
        }
        const double imported = counter("service/" + n + "/import", "import_users_per_s");
        const double slapadd = counter(l + "slapadd", "users_per_s");
        row("import users/s (hashed) / slapadd users/s", fmt(imported, "%.0f"), fmt(slapadd, "%.0f"),
            fmt(imported / slapadd), "", "");
        row("import users/s (hashed), whole process", fmt(imported, "%.0f"), "", "", "", "");
        // The goal is the rate at directory scale: each user's cost, the
        // server's start-up (timed on a seed of no users) aside.
        const double atScale = counter("service/" + n + "/import", "import_scale_users_per_s");
        // The rate itself is judged, not a ratio, so the ratio and reference cells stay empty.
        row("import users/s (hashed), start-up aside", fmt(atScale, "%.0f"), "", "", ">= 100000",
            verdict(atScale, 100000, true));
        // Plain passwords: every core hashing, against cores / one hash's time
        // (a password check at the same cost, over the loopback).
        const double plain = counter("service/" + n + "/import", "plain_users_per_s");
        // The rate at which all cores hashing without pause would finish: 8 cores and 50 ms per
        // check give 160 users/s, and a plain import at 150 shows 0.94.
        const double pool = counter("service/" + n + "/import", "cores") /
                            (ns("service/" + n + "/password/checkPassword/baseline") / 1e9);
        if (!std::isnan(plain))
            row("import users/s (plain) / (cores / one hash's time)", fmt(plain, "%.0f"), fmt(pool, "%.0f"),
                fmt(plain / pool), "", "");
    }
    for (const std::string& n : sizes) {
        const std::string pg = "postgres/" + n + "/raw/", lite = "service/" + n + "/raw/";
        // The name lookup stands for the whole PostgreSQL run: without it there is no section 8
        // for this size.
        if (std::isnan(ns(pg + "getUserNameByID"))) continue;
        heading("8. PostgreSQL store at " + n + " users, beside the SQLite store and the directory server",
                "PostgreSQL", "reference");
        const double name = ns(pg + "getUserNameByID"), token = ns(pg + "createStoken");
        row("getUserNameByID: PostgreSQL / SQLite", fmtTime(name), fmtTime(ns(lite + "getUserNameByID")),
            fmt(name / ns(lite + "getUserNameByID")), "<= 1.5", verdict(name / ns(lite + "getUserNameByID"), 1.5));
        row("createStoken: PostgreSQL / SQLite", fmtTime(token), fmtTime(ns(lite + "createStoken")),
            fmt(token / ns(lite + "createStoken")), "", "");
        // Both import rates are counters of the one "service/N/import" benchmark, unlike the
        // latencies, which sit under separate prefixes.
        const double pgImport = counter("service/" + n + "/import", "postgres_import_users_per_s"),
                     liteImport = counter("service/" + n + "/import", "import_users_per_s");
        if (!std::isnan(pgImport))
            row("import users/s: PostgreSQL / SQLite", fmt(pgImport, "%.0f"), fmt(liteImport, "%.0f"),
                fmt(pgImport / liteImport), "", "");
        const double search = ns("ldap/" + n + "/search_cn");
        if (!std::isnan(search))
            row("getUserNameByID (PostgreSQL) / ldap search", fmtTime(name), fmtTime(search),
                fmt(name / search), "", "");
        // The directory server's modification rate, one client, as a time per call.
        const double modify = counter("ldap/" + n + "/modify/1", "calls_per_s");
        // A rate becomes a time as 1e9 / modify, and dividing token by it gives token x modify /
        // 1e9: 500 modifications/s are 2 ms each, so a createStoken of 1 ms shows 0.50.
        if (!std::isnan(modify))
            row("createStoken (PostgreSQL) / ldapmodify", fmtTime(token), fmtTime(1e9 / modify),
                fmt(token * modify / 1e9), "", "");
    }
    // Missed goals do not change the exit status, which is 0 whenever there was something to
    // report; a script has to read this line.
    std::printf("\n%d goal(s) missed\n", missed);
    return 0;
}
