#!/usr/bin/env python3
"""Simulated code grabber: walks to a post's ad settings, switches on ad authorization and
announces the authorization code on a line of its own ("TAVRO CODE: #..."). Only with --upload
is it saved to the backend's tavro_codes table; without it nothing reaches the backend. With
--debug-screen it only dumps what is on the phone's screen and grabs nothing. The phone is
reached at TAVRO_WDA_URL (through tavro_sim_tool)."""

import tavro_sim_tool as sim

SCREEN_DUMP = (
    "XCUIElementTypeApplication 'TikTok' {{0, 0}, {390, 844}}",
    "  XCUIElementTypeNavigationBar 'Ad settings'",
    "    XCUIElementTypeButton 'Back'",
    "  XCUIElementTypeSwitch 'Ad authorization' value=1",
    "  XCUIElementTypeButton 'Generate'",
    "  XCUIElementTypeStaticText 'Authorization duration'",
    "  XCUIElementTypeCell '7 days' / '30 days' / '60 days' / '365 days'",
)


def main():
    tools = sim.settings()
    parser = sim.arguments("tavro_code_grabber.py", "Grab an ad authorization code (simulated).")
    parser.add_argument("--duration", type=int, choices=(7, 30, 60, 365), default=60)
    parser.add_argument("--from-profile", action="store_true")
    parser.add_argument("--upload", action="store_true")
    parser.add_argument("--wait-for-post", type=int, default=0, metavar="SECONDS")
    parser.add_argument("--note", default="")
    parser.add_argument("--debug-screen", action="store_true")
    args = parser.parse_args()

    sim.say(f"[grabber] {sim.version_text('tavro_code_grabber.py')}")
    if args.debug_screen:
        sim.say("[grabber] dumping the current screen:")
        for line in SCREEN_DUMP:
            sim.pause(tools.interval / 4)
            sim.say(line)
        sim.say("[grabber] screen dump finished.")
        return 0
    sim.say(f"[grabber] authorization period: {args.duration} days; "
            f"source: {'newest post on the profile' if args.from_profile else 'current post'}")
    if args.wait_for_post > 0:
        sim.say(f"[grabber] waiting {args.wait_for_post}s for the post to go live …")
        sim.pause(args.wait_for_post)
    steps = ["opening the post's menu …", "Ad settings → Ad authorization: on",
             f"choosing {args.duration} days", "tapping Generate …"]
    if args.from_profile:
        steps.insert(0, "opening the profile, newest post first …")
    for step in steps:
        sim.pause(tools.interval)
        sim.say(f"[grabber] {step}")
    code = sim.announce_code(tools)
    if args.note.strip():       # after the code, so a note can never pass for one
        sim.say(f"[grabber] note: {args.note.strip()}")
    if args.upload:
        sim.save_row("tavro_codes", {"code": code, "captured_at": sim.utc_now(),
                                     "duration_days": args.duration, "note": args.note.strip(),
                                     "used": False})
    else:
        sim.say(sim.KEPT_LOCAL)
    sim.say("[grabber] done.")
    return 0


if __name__ == "__main__":
    sim.run(main)
