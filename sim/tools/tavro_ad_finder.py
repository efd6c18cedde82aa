#!/usr/bin/env python3
"""Simulated ad finder: "watches" videos and announces every ad it finds with a found-ad line
(">>> TAVRO AD: ..."). Stops at --target-ads ads or --max-videos videos, otherwise when
interrupted. Writes tavro_ads_output/debug_frames.log and ai_decisions.log in the output
folder (TAVRO_OUTPUT_DIR or the working folder); reaches the phone at TAVRO_WDA_URL (through
tavro_sim_tool). Only with --upload does anything reach the backend: an ad row in tavro_ads (when the
backend is configured) carrying a WebDriverAgent screenshot stored in the tavro-ad-screenshots
bucket. Without it the ads stay on this computer, in the output and the two logs."""
import argparse
import random
import time

import tavro_sim_tool as sim

ADVERTISERS = ("glowskin.co", "fitfuel", "nordic.knits", "pawsome.treats", "lumen.lamps",
               "brewbox", "trailrunner", "inkwell.studio")


def positive_int(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more")
    return value


def store(advertiser, ads, videos, suspicious):
    shot = sim.upload_screenshot("tavro-ad-screenshots", f"ad-{int(time.time())}-{videos}")
    sim.save_row("tavro_ads", {
        "found_at": sim.utc_now(), "advertiser": advertiser,
        "caption": f"Simulated ad {ads} from @{advertiser}",
        "suspicious": suspicious, "screenshot_url": shot})


def main():
    tools = sim.settings()
    parser = sim.arguments("tavro_ad_finder.py", "Find ads in the TikTok feed (simulated).")
    parser.add_argument("--udid", default="")
    parser.add_argument("--target-ads", type=positive_int, default=0)
    parser.add_argument("--max-videos", type=positive_int, default=0)
    parser.add_argument("--upload", action="store_true")
    parser.add_argument("--smart-filter", action="store_true")
    parser.add_argument("--niche-only", action="store_true")
    args = parser.parse_args()

    if tools.flood:
        sim.flood(tools.flood)
        return 0

    sim.say(f"[ad_finder] {sim.version_text('tavro_ad_finder.py')} — device {args.udid or '?'}")
    sim.say(f"[ad_finder] target ads: {args.target_ads or 'none'}, max videos: "
            f"{args.max_videos or 'none'}, upload: {'yes' if args.upload else 'no'}, "
            f"smart filter: {'on' if args.smart_filter else 'off'}, "
            f"niche only: {'on' if args.niche_only else 'off'}")
    if not args.upload:
        sim.say(sim.KEPT_LOCAL)
    sim.say("[ad_finder] opening TikTok on the phone …")
    ads = videos = 0
    rng = random.Random()
    try:
        while True:
            videos += 1
            sim.pause(tools.interval)
            is_ad = videos % tools.ad_every == 0
            sim.say(f"[video {videos}] {'sponsored' if is_ad else 'organic'} clip, "
                    f"{rng.randint(6, 58)}s")
            sim.append_log("debug_frames.log", f"video {videos}: frame captured, "
                           f"sponsored label {'found' if is_ad else 'absent'}")
            if is_ad:
                ads += 1
                advertiser = rng.choice(ADVERTISERS)
                suspicious = args.smart_filter and rng.random() < 0.3
                sim.append_log("ai_decisions.log", f"video {videos}: @{advertiser} -> keep"
                               + (" (suspicious)" if suspicious else ""))
                sim.say(f"{sim.AD_MARKER} @{advertiser} — video {videos}, ad {ads}")
                if args.upload:
                    store(advertiser, ads, videos, suspicious)
            if args.target_ads and ads >= args.target_ads:
                break
            if args.max_videos and videos >= args.max_videos:
                break
            sim.say("[ad_finder] swipe → next video")
    except KeyboardInterrupt:
        sim.say(f"[ad_finder] interrupted after {videos} videos.")
        raise
    sim.say(f"[ad_finder] done — {ads} ads in {videos} videos.")
    return 0


if __name__ == "__main__":
    sim.run(main)
