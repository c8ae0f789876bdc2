"""Medians of the repetitions, the one table, and the issue's targets.

Ratios are always ours divided by the other figure; the metric's name says
whether higher or lower is better.
"""
import math
import statistics

PEERS = ("mosquitto", "mqtt.js")
COLUMNS = ("ours",) + PEERS + ("ceiling",)


def _median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def _per_message(usage_list, counts, field="cpu_s", scale=1e6):
    """Median CPU microseconds (or another field of the usage) per message."""
    return _median([u[field] / n * scale if u and u.get(field) is not None and n else None
                    for u, n in zip(usage_list, counts)])


def _peak_mb(usage_list):
    values = [u["rss_kb"] / 1024 for u in usage_list if u and u.get("rss_kb") is not None]
    return max(values) if values else None


def summarise(results):
    """One record per (kind, pair, qos, input): medians of the repetitions,
    the worst delivery, the peak of the peaks, and the first bad status."""
    groups = {}
    for r in results:
        groups.setdefault((r["kind"], r["pair"], r["qos"], r["input"]), []).append(r)
    summary = {}
    for key, planned in groups.items():
        # Repetitions skipped at the run's deadline leave the median to the others.
        runs = [r for r in planned if r["status"] != "skipped"] or planned
        bad = [r["status"] for r in runs if r["status"] != "ok"]
        lines = runs[0]["lines"]
        delivered = [r.get("delivered", 0) for r in runs]
        pubs = [r.get("pub") for r in runs]
        subs = [r.get("sub") for r in runs]
        summary[key] = {
            "status": bad[0] if bad else "ok",
            "repetitions": len(runs) if runs[0]["status"] != "skipped" else 0,
            "produced": not any(r["status"].startswith(("failed", "skipped")) for r in runs),
            "rate": _median([r.get("rate") for r in runs]),
            "seconds": _median([r.get("seconds") for r in runs]),
            "delivered_pct": min(delivered) / lines * 100 if not key[0].endswith("alone") else None,
            "p50_ms": _median([r.get("p50_ms") for r in runs]),
            "p99_ms": _median([r.get("p99_ms") for r in runs]),
            "pub_cpu_us": _per_message(pubs, [lines] * len(runs)),
            "sub_cpu_us": _per_message(subs, delivered),
            "sub_wakeups": _per_message(subs, delivered, "sleeps", 1),
            "pub_rss_mb": _peak_mb(pubs),
            "sub_rss_mb": _peak_mb(subs),
        }
    return summary


def _rows(input_names, qos_levels, label=""):
    """(label, kind, qos, input, field, shows ceiling) for every table row.
    At QoS 1 and 2 the ceiling tool's CPU per message is the floor of what
    a client costs through this broker. Each figure of the harness has the
    same figure of the shell run under it. With a label (the unbounded
    broker) only the end-to-end rows, the only ones run there."""
    rows = []
    harness, shell = label + "throughput", label + "shell"
    for name in input_names:
        for q in qos_levels:
            head = f"{name} q{q}"
            for metric, field, floor in (("msgs/s [hi]", "rate", True), ("delivered %", "delivered_pct", False),
                                         ("pub CPU us/msg [lo]", "pub_cpu_us", q > 0),
                                         ("sub CPU us/msg [lo]", "sub_cpu_us", q > 0),
                                         ("sub wake-ups/msg [lo]", "sub_wakeups", False)):
                rows += [(f"{head} {metric}", harness, q, name, field, floor),
                         (f"{head} shell {metric}", shell, q, name, field, floor)]
            rows += [(f"{head} pub peak RSS MB [lo]", harness, q, name, "pub_rss_mb", False),
                     (f"{head} sub peak RSS MB [lo]", harness, q, name, "sub_rss_mb", False)]
    if label:
        return rows
    for name in input_names:
        rows += [(f"json {name} q0 sub CPU us/msg [lo]", "json", 0, name, "sub_cpu_us", False),
                 (f"json {name} q0 sub peak RSS MB [lo]", "json", 0, name, "sub_rss_mb", False),
                 (f"json {name} q0 delivered %", "json", 0, name, "delivered_pct", False)]
    for name in input_names:
        rows += [(f"pub alone {name} q0 msgs/s [hi]", "alone", 0, name, "rate", True),
                 (f"pub alone {name} CPU us/msg [lo]", "alone", 0, name, "pub_cpu_us", False),
                 (f"pub alone {name} peak RSS MB [lo]", "alone", 0, name, "pub_rss_mb", False)]
    for q in qos_levels:
        rows += [(f"latency q{q} p50 ms [lo]", "latency", q, None, "p50_ms", False),
                 (f"latency q{q} p99 ms [lo]", "latency", q, None, "p99_ms", False),
                 (f"latency q{q} delivered %", "latency", q, None, "delivered_pct", False)]
    return rows


def _find(summary, kind, pair, qos, name):
    for (k, p, q, i), record in summary.items():
        if k == kind and p == pair and q == qos and (name is None or i == name):
            return record
    return None


def _cell(record, field):
    if not record:
        return "-"
    if record.get(field) is None:
        return record["status"] if record["status"] != "ok" else "-"
    value = record[field]
    if field.endswith("pct"):
        value = math.floor(value * 100) / 100    # one line short never shows as 100
    text = f"{value:.0f}" if field == "rate" else f"{value:.2f}"
    if field == "delivered_pct" and record["status"] != "ok":
        text += f" {record['status']}"
    return text


def _ratio(ours, other, field):
    if not ours or not other or not ours.get(field) or not other.get(field):
        return "-"
    return f"{ours[field] / other[field]:.2f}"


def _aligned(lines):
    """The rows as text: the first column to the left, the others to the right."""
    widths = [max(len(row[i]) for row in lines) for i in range(len(lines[0]))]
    return "\n".join("  ".join(cell.ljust(widths[0]) if i == 0 else cell.rjust(widths[i])
                               for i, cell in enumerate(row)).rstrip() for row in lines)


def table(summary, input_names, qos_levels, label="", columns=COLUMNS):
    """The table of one broker: label is what its kinds begin with, columns
    the pairs it ran, ours first, the ceiling last."""
    header = ["metric", *columns] + [f"ours/{c}" for c in columns[1:]]
    lines = [header]
    for row, kind, q, name, field, with_ceiling in _rows(input_names, qos_levels, label):
        records = {c: _find(summary, kind, c, q, name) for c in columns[:-1]}
        # End to end the ceiling is the broker's forwarding rate; alone, its intake.
        ceiling_kind = label + ("alone" if kind == label + "alone" else "ceiling")
        records["ceiling"] = _find(summary, ceiling_kind, "ceiling", q, name) if with_ceiling else None
        ratios = [_ratio(records["ours"], records[c], field) if field != "delivered_pct" else ""
                  for c in columns[1:]]
        lines.append([row] + [_cell(records[c], field) for c in columns] + ratios)
    return _aligned(lines)


def transport_table(summary, input_name, transports):
    """QoS 0 end to end over each transport, through the same broker: our
    rate and peak RSS, the rate against ours over plain TCP, and MQTT.js
    where it ran."""
    header = [f"{input_name} q0 through aedes", "ours msgs/s [hi]", "ours/ours tcp", "pub peak RSS MB [lo]",
              "sub peak RSS MB [lo]", "mqtt.js msgs/s [hi]", "ours/mqtt.js"]
    lines = [header]
    tcp = _find(summary, "over tcp", "ours", 0, input_name)
    for transport in transports:
        ours = _find(summary, f"over {transport}", "ours", 0, input_name)
        js = _find(summary, f"over {transport}", "mqtt.js", 0, input_name)
        lines.append([f"over {transport}", _cell(ours, "rate"), _ratio(ours, tcp, "rate"),
                      _cell(ours, "pub_rss_mb"), _cell(ours, "sub_rss_mb"), _cell(js, "rate") if js else "",
                      _ratio(ours, js, "rate") if js else ""])
    return _aligned(lines)


def protocol_table(summary, input_name, qos_levels, kind):
    """Our pair end to end under MQTT 5 (kind) beside the same under 3.1.1
    in the main table: the rate and the CPU per message of each side."""
    header = [f"{input_name} ours", "3.1.1 msgs/s [hi]", "5 msgs/s [hi]", "5/3.1.1", "3.1.1 pub CPU us/msg",
              "5 pub CPU us/msg", "5/3.1.1", "3.1.1 sub CPU us/msg", "5 sub CPU us/msg", "5/3.1.1"]
    lines = [header]
    for q in qos_levels:
        old, new = _find(summary, "throughput", "ours", q, input_name), _find(summary, kind, "ours", q, input_name)
        row = [f"q{q}"]
        for field in ("rate", "pub_cpu_us", "sub_cpu_us"):
            row += [_cell(old, field), _cell(new, field), _ratio(new, old, field)]
        lines.append(row)
    return _aligned(lines)


def _protocol_check(check, get, kind, name, q):
    """MQTT 5 costs no speed and no CPU against 3.1.1, within the run-to-run
    spread (5%)."""
    old, new = get("throughput", "ours", q, name), get(kind, "ours", q, name)
    if not (old.get("rate") and new.get("rate")):
        return
    cpu = [new[f] / old[f] for f in ("pub_cpu_us", "sub_cpu_us") if old.get(f) and new.get(f)]
    check(f"{kind} {name} q{q} rate >= 0.95 x 3.1.1 and CPU/msg <= 1.05 x",
          new["rate"] >= 0.95 * old["rate"] and all(r <= 1.05 for r in cpu),
          f"{new['rate'] / old['rate']:.2f} x rate, " + ", ".join(f"{r:.2f} x" for r in cpu) + " pub, sub CPU")


def targets(summary, input_names, qos_levels, unbounded="unbounded ", protocol=("mqtt5", None)):
    """Each target of the issue with the figure it was judged on; unbounded
    is what the kinds of the unbounded-queue broker begin with."""
    checks = []

    def check(what, met, detail):
        checks.append({"target": what, "met": met, "detail": detail})

    def get(kind, pair, q, name=None):
        return _find(summary, kind, pair, q, name) or {}

    def best_peer(kind, q, name, field):
        """The best figure of the peers that did the whole work."""
        figures = [get(kind, p, q, name) for p in PEERS]
        return min((f[field] for f in figures if f.get("status") == "ok" and f.get(field)), default=None)

    for (kind, pair, q, name), record in sorted(summary.items()):
        # Every measurement that delivers, on either broker, the shell runs too.
        if pair == "ours" and record["delivered_pct"] is not None:
            check(f"ours delivers everything: {kind} {name} q{q}",
                  record["status"] == "ok", f"{math.floor(record['delivered_pct'] * 100) / 100:.2f}% {record['status']}")
    for name in input_names:
        ours0, mosq0, ceil = (get("throughput", "ours", 0, name), get("throughput", "mosquitto", 0, name),
                              get("ceiling", "ceiling", 0, name))
        if ours0.get("rate") and ceil.get("rate") and mosq0.get("rate"):
            check(f"{name} q0 end to end >= 0.9 x ceiling and >= mosquitto",
                  ours0["rate"] >= 0.9 * ceil["rate"] and ours0["rate"] >= mosq0["rate"],
                  f"{ours0['rate'] / ceil['rate']:.2f} x ceiling, {ours0['rate'] / mosq0['rate']:.2f} x mosquitto")
        for q in (q for q in qos_levels if q > 0):
            ours, mosq = get("throughput", "ours", q, name), get("throughput", "mosquitto", q, name)
            ceil = get("ceiling", "ceiling", q, name)
            bound = (f"; the broker's own rate is {ceil['rate'] / mosq['rate']:.2f} x the mosquitto pair"
                     if ceil.get("rate") and mosq.get("rate") else "")
            if mosq.get("status") != "ok":
                check(f"{name} q{q} end to end >= 3 x mosquitto", None,
                      f"not judged: mosquitto pair {mosq.get('status')}{bound}")
            elif ours.get("rate"):
                check(f"{name} q{q} end to end >= 3 x mosquitto", ours["rate"] >= 3 * mosq["rate"],
                      f"{ours['rate'] / mosq['rate']:.2f} x{bound}")
        ours_alone, mosq_alone, intake = (get("alone", "ours", 0, name), get("alone", "mosquitto", 0, name),
                                          get("alone", "ceiling", 0, name))
        if ours_alone.get("rate") and mosq_alone.get("rate"):
            bound = (f"; the broker's intake allows {intake['rate'] / mosq_alone['rate']:.2f} x"
                     if intake.get("rate") else "")
            check(f"{name} publisher alone >= 1.5 x mosquitto_pub",
                  ours_alone["rate"] >= 1.5 * mosq_alone["rate"],
                  f"{ours_alone['rate'] / mosq_alone['rate']:.2f} x{bound}")
        for q in qos_levels:
            for side in ("pub", "sub"):
                field = f"{side}_cpu_us"
                ours = get("throughput", "ours", q, name).get(field)
                best = best_peer("throughput", q, name, field)
                floor = get("ceiling", "ceiling", q, name).get(field)
                what = f"{name} q{q} {side} CPU/msg <= 0.5 x best peer"
                if not best:
                    check(what, None, "not judged: no peer did the whole work")
                elif ours:
                    check(what, ours <= 0.5 * best,
                          f"{ours / best:.2f} x" + (f"; the raw floor is {floor / best:.2f} x" if floor else ""))
    acked = [q for q in qos_levels if q > 0]
    for name in input_names:
        for label in ("", unbounded):
            for q in acked:
                _acked_end_to_end(check, get, label, name, q)
            # The unbounded broker runs only QoS 1 and 2.
            for q in acked if label else qos_levels:
                _shell_subscriber(check, get, label, name, q)
    kind, protocol_input = protocol
    for q in qos_levels if protocol_input else ():
        _protocol_check(check, get, kind, protocol_input, q)
    for q in qos_levels:
        for field in ("p50_ms", "p99_ms"):
            ours = get("latency", "ours", q).get(field)
            best = best_peer("latency", q, None, field)
            if ours and best:
                check(f"latency q{q} {field[:3]} <= best peer", ours <= best, f"{ours / best:.2f} x")
    worst = max((r[f] for (k, p, *_), r in summary.items() if p == "ours"
                 for f in ("pub_rss_mb", "sub_rss_mb") if r.get(f)), default=None)
    if worst is not None:
        check("peak RSS of ours <= 4 MB", worst <= 4.0, f"largest {worst:.2f} MB")
    return checks


def _acked_end_to_end(check, get, label, name, q):
    """QoS 1/2 end to end against the broker's own rate with the raw acked
    client, on both brokers; and against the mosquitto pair on the one with
    unbounded queues (on a default one it is judged above, where the pair
    happens to deliver everything)."""
    ours, ceil = get(label + "throughput", "ours", q, name), get(label + "ceiling", "ceiling", q, name)
    what = f"{label}{name} q{q} end to end >= 0.9 x raw acked ceiling"
    if ceil.get("status") != "ok":
        check(what, None, f"not judged: raw acked ceiling {ceil.get('status')}")
    elif ours.get("rate"):
        check(what, ours["rate"] >= 0.9 * ceil["rate"], f"{ours['rate'] / ceil['rate']:.2f} x")
    if not label:
        return
    mosq = get(label + "throughput", "mosquitto", q, name)
    what = f"{label}{name} q{q} end to end >= 3 x mosquitto"
    if mosq.get("status") != "ok":
        check(what, None, f"not judged: mosquitto pair {mosq.get('status')}")
    elif ours.get("rate"):
        check(what, ours["rate"] >= 3 * mosq["rate"], f"{ours['rate'] / mosq['rate']:.2f} x")


def _shell_subscriber(check, get, label, name, q):
    """mqtap's CPU per message as a user's shell runs it, against
    mosquitto_sub's in the same use, where mosquitto_sub got everything."""
    ours, mosq = get(label + "shell", "ours", q, name), get(label + "shell", "mosquitto", q, name)
    what = f"{label}{name} q{q} shell sub CPU/msg <= 0.5 x mosquitto_sub"
    if mosq.get("status") != "ok" or not mosq.get("sub_cpu_us"):
        check(what, None, f"not judged: mosquitto pair {mosq.get('status')}")
    elif ours.get("sub_cpu_us"):
        check(what, ours["sub_cpu_us"] <= 0.5 * mosq["sub_cpu_us"],
              f"{ours['sub_cpu_us'] / mosq['sub_cpu_us']:.2f} x")


def format_targets(checks):
    mark = {True: "met   ", False: "MISSED", None: "n/a   "}
    return "\n".join(f"{mark[c['met']]} {c['target']}: {c['detail']}" for c in checks)
