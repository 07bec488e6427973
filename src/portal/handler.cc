// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/handler.h"

#include <unistd.h>

#include <ctime>

#include "base/log.h"
#include "base/settings.h"
#include "firewall/marks.h"
#include "netinfo/netinfo.h"
#include "policy/access.h"
#include "policy/decision.h"
#include "policy/document.h"
#include "policy/policy.h"
#include "policy/profile.h"
#include "policy/schedule.h"
#include "portal/http.h"

namespace {

// The sentence of a refused device's page that says when its next block begins; absent when
// none of the week ever admits it (or its profile has no blocks).
std::optional<std::string> resume_of(json_object* document, const ProfileIndex& index,
                                     const std::string& mac, time_t now) {
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return std::nullopt;
  WeekMoment at{local.tm_wday, seconds_of_day(local)};
  std::optional<WeekSchedule> week =
      week_of_profile(deciding_profile(document, index, mac, at.weekday));
  if (!week) return std::nullopt;
  AccessChange change = next_access_change(*week, at);
  if (change.open || !change.in_seconds) return std::nullopt;
  LaterMoment begins = moment_after(at, *change.in_seconds);
  return resume_sentence(begins.days_ahead, begins.moment.weekday, begins.moment.time_of_day);
}

void redirect(int sock, const std::optional<std::string>& url) {
  // Without memory for the URL the admission stands; the browser simply gets no answer.
  if (url) send_redirect(sock, url->c_str());
}

}  // namespace

std::optional<Admitted> answer_request(int sock, const char* peer_ip, bool understood,
                                       const HttpRequest& request) {
  if (!understood) {
    send_bad_request(sock);
    return std::nullopt;
  }

  std::optional<std::string> mac = arp_lookup_mac(peer_ip, settings.internal_if->c_str());
  if (!mac) return std::nullopt;

  int seconds_left;
  std::string profile;
  std::optional<std::string> resumes;  // with -n: when a refused device's next block begins
  {
    // Let go of the document before any rule runs.
    DocumentLease document;
    if (document.get() == nullptr) {
      send_unavailable(sock, text_no_profiles);
      return std::nullopt;
    }
    seconds_left = lookup_time_left(document.get(), document.index(), mac->c_str(), &profile);
    if (settings.announce_resume && seconds_left == 0)
      resumes = resume_of(document.get(), document.index(), *mac, time(nullptr));
  }
  time_t now = time(nullptr);
  if (paused_at(*mac, now)) {
    // A pause (qelctl block) refuses the device whatever its profile says.
    log_message(7, "Peer %s, IP: %s paused\n", mac->c_str(), peer_ip);
    send_unavailable(sock, text_not_now);
    return std::nullopt;
  }

  switch (decide_request(seconds_left, policy_allow == 1)) {
    case Outcome::admit_timed: {
      int added;
      JobId rule = 0;
      {
        // Entry and mark rule come together: a sweep never sees one without the other.
        time_t until = now + seconds_left;
        const AccessEntry* listed = access_list_find(*mac);
        // Time given by hand is not taken back by a request in a shorter block.
        bool manual = listed && listed->how == Admission::manual && listed->expires > until;
        if (manual) until = listed->expires;
        added = access_list_add(*mac, until);
        access_list.edit(*mac, [&](AccessEntry& entry) {
          entry.ip = peer_ip;
          entry.profile = profile;
          entry.how = manual ? Admission::manual : Admission::time_block;
        });
        log_message(7, "Add MAC: %s, IP: %s, TIME: %d\n", mac->c_str(), peer_ip, seconds_left);
        if (added) rule = queue_family_mark(Family::ipv4, "-A", mac->c_str(), 0);
      }
      std::optional<std::string> url = make_location_url(request.host, request.port, request.path);
      if (!added) {
        redirect(sock, url);
        return std::nullopt;
      }
      return Admitted{*mac, 0, rule, url};
    }
    case Outcome::refuse_not_now:
      log_message(7, "Peer %s, IP: %s access expired\n", mac->c_str(), peer_ip);
      if (resumes)
        send_unavailable_with(sock, text_not_now, *resumes);
      else
        send_unavailable(sock, text_not_now);
      return std::nullopt;
    case Outcome::admit_no_profile: {
      log_message(7, "No profile found for %s (%s)\n", peer_ip, mac->c_str());
      std::optional<std::string> url = make_location_url(request.host, request.port, request.path);
      policy_admitted[*mac] = peer_ip;
      JobId rule = queue_family_mark(Family::ipv4, "-A", mac->c_str(), 1);
      return Admitted{*mac, 1, rule, url};
    }
    case Outcome::refuse_no_access:
      log_message(7, "No profile found for %s (%s)\n", peer_ip, mac->c_str());
      send_unavailable(sock, text_no_access);
      return std::nullopt;
  }
  return std::nullopt;
}

void send_admission(int sock, const Admitted& admitted) {
  redirect(sock, admitted.location);
}

void complete_admission(const Admitted& admitted) {
  follow_with_ipv6(admitted.mac.c_str(), admitted.unlimited);
}
