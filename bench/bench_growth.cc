// SPDX-License-Identifier: GPL-2.0-or-later
// How the profile file's parse (once per change of the file) and the access list grow with
// their sizes.
#include <json-c/json.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "bench.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "policy/access.h"
#include "policy/document.h"
#include "policy/profile.h"

namespace {

// The figure includes the call through std::function, a cost that both sides of a comparison carry
// alike.
double timed(const std::function<void()>& work) {
  BenchClock::time_point start = BenchClock::now();
  work();
  return micros_since(start);
}

// A profile file of `count` devices with two blocks a day; the device asked for (`last_mac`) is
// the last one and has no block at all, so a lookup scans the whole list and the answer is a 503.
std::string profiles_text(int count, const std::string& last_mac) {
  std::ostringstream out;
  out << "{\n  \"policy\": \"deny\",\n  \"profiles\": [\n";
  // The last index takes `last_mac` in place of a generated address, so with a count of 1 the only
  // profile is the one without blocks. device_mac keeps just the low 16 bits of the index, so
  // generated addresses stay distinct up to 65,536 profiles.
  for (int i = 0; i < count; ++i) {
    bool last = i == count - 1;
    std::string mac = last ? last_mac : device_mac(0xc0, i);
    out << "    { \"id\": \"" << mac << " device " << i << "\", \"tb\": [";
    for (int day = 0; day < 7; ++day)
      out << (day ? ", " : "") << (last ? "[]" : "[[14, 4], [36, 6]]");
    out << "] }" << (last ? "\n" : ",\n");
  }
  out << "  ]\n}\n";
  return out.str();
}

// `*target` is set first because the text is built around it: a count of 10 gives index 9,
// 02:c0:00:00:00:09. The temporary stream closes at the end of its statement, so the file is
// flushed before the path is returned. Removing the file is left to the caller.
std::string write_profiles(const std::string& dir, int count, std::string* target) {
  *target = device_mac(0xc0, count - 1);
  std::string path = dir + "/profiles-" + std::to_string(count) + ".json";
  std::ofstream(path) << profiles_text(count, *target);
  return path;
}

// The whole file in one read of its size.
std::string slurp(const std::string& path) {
  // A file that can't be opened gives an empty string, the same as an empty file.
  std::string text;
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return text;
  if (fseek(f, 0, SEEK_END) == 0) {
    long size = ftell(f);
    rewind(f);
    // ftell gives -1 on failure, which counts as size 0 here; the second resize then cuts the text
    // to the bytes fread really delivered.
    text.resize(size > 0 ? static_cast<size_t>(size) : 0);
    text.resize(fread(&text[0], 1, text.size(), f));
  }
  fclose(f);
  return text;
}

std::string per_unit(double micros, double units) {
  return format_micros(micros / units);
}

int lookup_part(const Options& options) {
  const std::string dir = options.text("dir", "/tmp");
  // The budget holds for each size separately and counts only the timed spans, in microseconds: 2
  // seconds are 2,000,000. The round that crosses it is still kept, and small files stop at 5,000
  // rounds instead.
  const double budget_us = static_cast<double>(options.number("seconds", 2)) * 1e6;
  table_header({"profiles", "file", "daemon: open, parse, index, look up", "p90", "per profile",
                "baseline: json-c parse of the text in memory", "ratio", "samples",
                "each request after it: look up through the index", "scan of the list"});
  std::string medians, per_request;
  // 5,000 profiles make about 950 KiB, close to the largest file the daemon takes (1 MiB).
  for (int count : {10, 1000, 5000}) {
    std::string target;
    std::string path = write_profiles(dir, count, &target);
    const std::string text = slurp(path);
    std::vector<double> daemon, parse;
    // Starts nonzero so that only a lookup that really ran and gave 0 can pass the check at the
    // end.
    int answer = 1;
    double spent = 0;
    for (int i = 0; i < 5000 && spent < budget_us; ++i) {
      auto lookup = [&] {
        // `parsed` and `index` are destroyed inside the timed span, so releasing the document
        // counts here as it does in the baseline.
        return timed([&] {
          // What the daemon does once the file has changed: read, parse, index, look up.
          ParsedProfile parsed = parse_profile_text(read_profile_file(path).text);
          ProfileIndex index = index_profiles(parsed.document.get());
          answer = lookup_time_left(parsed.document.get(), index, target.c_str());
        });
      };
      auto parse_alone = [&] {
        // json_object_put frees the tree just parsed: the baseline is parse plus release, with no
        // file access and no index.
        return timed([&] { json_object_put(json_tokener_parse(text.c_str())); });
      };
      // Alternating which goes first: the second one finds the allocator warm.
      double d, p;
      if (i % 2) {
        p = parse_alone();
        d = lookup();
      } else {
        d = lookup();
        p = parse_alone();
      }
      daemon.push_back(d);
      parse.push_back(p);
      spent += d + p;
    }
    // Every request while the file stays as it is: the document and its index in memory.
    ProfileDocument doc(json_tokener_parse(text.c_str()));
    // Built once outside the timers, so the samples below hold the lookup alone.
    const ProfileIndex index = index_profiles(doc.get());
    std::vector<double> indexed, scanned;
    for (int i = 0; i < 200; ++i) {
      // `|=` keeps a nonzero answer from either kind of lookup; a plain assignment would let a
      // later 0 hide it.
      indexed.push_back(timed([&] { answer |= lookup_time_left(doc.get(), index, target.c_str()); }));
      scanned.push_back(timed([&] { answer |= lookup_time_left(doc.get(), target.c_str()); }));
    }
    Summary s = summarize(daemon), b = summarize(parse);
    Summary li = summarize(indexed), ls = summarize(scanned);
    table_row({std::to_string(count), std::to_string(text.size() / 1024) + " KiB",
               format_micros(s.median), format_micros(s.p90), per_unit(s.median, count),
               format_micros(b.median), format_ratio(s.median, b.median), std::to_string(s.count),
               format_micros(li.median), format_micros(ls.median)});
    // Joined in the order of the sizes, which the labels of the summary lines after the loop rely
    // on.
    medians += (medians.empty() ? "" : " / ") + format_micros(s.median);
    per_request += (per_request.empty() ? "" : " / ") + format_micros(li.median) + " (scan " +
                   format_micros(ls.median) + ")";
    // Removed before the answer is checked, so a failed run leaves no profile file behind either.
    unlink(path.c_str());
    if (answer != 0) {
      fprintf(stderr, "lookup gave %d for the last device, expected 0\n", answer);
      return 1;
    }
  }
  summary_line(
      "Profile file parsed after a change (open, parse, index, look up) with 10 / 1,000 / 5,000 "
      "profiles",
      medians, "–", "–");
  summary_line("Profile lookup of each request, through the index (scan of the list), with 10 / "
               "1,000 / 5,000 profiles",
               per_request, "–", "–");
  return 0;
}

int pure_list_part(const Options& options) {
  const int size = static_cast<int>(options.number("size", 10000));
  // The list is shared by the whole process; sample i stands for an add with i entries listed only
  // if it starts empty.
  access_list_clear();
  std::vector<double> adds;
  // The address is made outside the timer. Sizes above 65,536 would repeat addresses and turn adds
  // into refreshes.
  for (int i = 0; i < size; ++i) {
    std::string mac = device_mac(0xa1, i);
    adds.push_back(timed([&] { access_list_add(mac, 4102444800); }));
  }
  // This address is already listed, so the call renews an entry instead of adding one; it is a
  // single sample, not a median.
  double refresh = timed([&] { access_list_add(device_mac(0xa1, size - 1), 4102444800); });
  // Median over the half-open range from `from` to `to`.
  auto slice = [&](int from, int to) {
    return summarize(std::vector<double>(adds.begin() + from, adds.begin() + to)).median;
  };
  table_header({"entries already listed", "median cost of one add (list only, no rule)"});
  // With 10,000 entries the rows are 0–999, 1000–1999, 5000–5999 and 9000–9999. The size has to be
  // at least 10, or a tenth is 0 and the slices hold no samples.
  for (int at : {0, size / 10, size / 2, size - size / 10}) {
    int to = std::min(size, at + size / 10);
    table_row({std::to_string(at) + "–" + std::to_string(to - 1), format_micros(slice(at, to))});
  }
  printf("\nRefreshing the last of %d entries: %s.\n", size, format_micros(refresh).c_str());
  summary_line(
      "Access list alone: one add with 0–999 / " + std::to_string(size - size / 10) + "–" +
          std::to_string(size - 1) + " entries listed",
      format_micros(slice(0, size / 10)) + " / " + format_micros(slice(size - size / 10, size)),
      "–", "–");
  access_list_clear();
  return 0;
}

// -D finds a rule by its full specification, so adding and deleting must go through the same text.
std::string mark_rule(const char* op, const std::string& mac) {
  return std::string("iptables -t mangle ") + op + " QEL -m mac --mac-source " + mac +
         " -j MARK --set-mark 0x20000000/0x30000000";
}

int list_part(const Options& options) {
  configure_router_settings(options);
  const int size = static_cast<int>(options.number("size", 1000));
  const std::string backend = options.text("backend", "iptables");
  // The chains have to exist before either side can append to QEL, and they stay up until the bare
  // side has finished as well.
  build_chains();
  access_list_clear();
  std::vector<double> add_daemon, add_bare;
  // The request path's admission section: list entry, then the mark rule.
  for (int i = 0; i < size; ++i) {
    std::string mac = device_mac(0xd0, i);
    add_daemon.push_back(timed([&] {
      // Expiry 1 is one second after the epoch, so the sweep below finds every entry long expired.
      // The mark is set only when the add returns true.
      if (access_list_add(mac, 1)) set_device_mark("-A", mac.c_str(), 0);
    }));
  }
  double sweep_daemon = timed([] { sweep_expired(time(nullptr)); });
  // Read right after the sweep but judged last, so the tables are printed even when entries
  // remain.
  bool emptied = access_list.empty();
  // Same addresses in the same order as the daemon's side, so equal positions in the two vectors
  // can be compared.
  for (int i = 0; i < size; ++i) {
    std::string mac = device_mac(0xd0, i);
    add_bare.push_back(timed([&] { run_command(mark_rule("-A", mac), false); }));
  }
  double sweep_bare = timed([&] {
    // One iptables run per device, in the order the rules were appended.
    for (int i = 0; i < size; ++i) run_command(mark_rule("-D", device_mac(0xd0, i)), false);
  });
  teardown_chains();

  auto slice = [](const std::vector<double>& v, int from, int to) {
    return summarize(std::vector<double>(v.begin() + from, v.begin() + to)).median;
  };
  // With 1,000 devices a tenth is 100, and the rows cover 0–99, 500–599 and 900–999.
  const int tenth = size / 10;
  table_header({"backend: " + backend, "daemon", "bare iptables", "ratio"});
  for (int at : {0, size / 2, size - tenth}) {
    double d = slice(add_daemon, at, at + tenth), b = slice(add_bare, at, at + tenth);
    table_row(
        {"add, " + std::to_string(at) + "–" + std::to_string(at + tenth - 1) + " already admitted",
         format_micros(d), format_micros(b), format_ratio(d, b)});
  }
  // Both sweep figures come from one run each, so unlike the add rows they are not medians.
  table_row({"sweep of all " + std::to_string(size), format_micros(sweep_daemon),
             format_micros(sweep_bare) + " (" + std::to_string(size) + " deletions)",
             format_ratio(sweep_daemon, sweep_bare)});
  table_row({"sweep, per entry", per_unit(sweep_daemon, size), per_unit(sweep_bare, size), ""});
  summary_line("Access list of " + std::to_string(size) + " (" + backend +
                   "): add at 0–99 / last 100 admitted; one sweep of all",
               format_micros(slice(add_daemon, 0, tenth)) + " / " +
                   format_micros(slice(add_daemon, size - tenth, size)) + "; " +
                   format_micros(sweep_daemon) + " (bare: " + format_micros(sweep_bare) + ")",
               "–", "–");
  if (!emptied) {
    fprintf(stderr, "the sweep left entries behind\n");
    return 1;
  }
  return 0;
}

}  // namespace

int bench_profiles(const Options& options) {
  const std::string out = options.text("out");
  // Beside the target, hence on the same file system, where rename replaces the old file in one
  // step. The stream is a temporary, closed and flushed before the rename.
  const std::string staged = out + ".new";
  std::ofstream(staged) << profiles_text(static_cast<int>(options.number("count", 10)),
                                         options.text("last-mac", device_mac(0xc0, 0)));
  // Renamed into place: the daemon may read the file at any request and must never see half.
  return rename(staged.c_str(), out.c_str()) == 0 ? 0 : 1;
}

// Returns 0 on success, 1 when a part's own check fails and 2 for an unknown part.
int bench_growth(const Options& options) {
  const std::string part = options.text("part", "lookup");
  if (part == "lookup") return lookup_part(options);
  if (part == "pure") return pure_list_part(options);
  if (part == "list") return list_part(options);
  fprintf(stderr, "unknown part %s\n", part.c_str());
  return 2;
}
