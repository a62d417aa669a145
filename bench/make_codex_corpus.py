#!/usr/bin/env python3
"""Makes a corpus of Codex command-line sessions for the usage benchmarks, in the shape
Codex writes its rollout files (and ccusage and the app read them): a session_meta line,
then turns of a user message, a turn_context with the model, task_started, a token_count
without usage yet, the model's calls (reasoning with its encrypted content, shell calls
and their output, messages) each followed by a token_count with the call's usage and the
session's running total, now and then the same report again (same total, later time:
Codex repeats a report, both the app and ccusage count it once), and task_complete.

Each session lies within one minute of its own (grow_codex_history.py moves every copy's
times to its own day, hour and minute and keeps only the seconds), its timestamps strictly
rising. Sizes vary from a few KB to a few hundred; by default 60 sessions of about 40 KB
on average, so that 30,000 grown copies are about 1.2 GB and 3,000 about 118 MB.
Deterministic for a seed.

Usage: make_codex_corpus.py DST_SESSIONS [COUNT] [--seed N] [--mean-kb KB]
Then, e.g.: grow_codex_history.py DST_SESSIONS CODEX_HOME/sessions 30000"""
import argparse
import base64
import json
import os
import random
import uuid

MODELS = ["gpt-5-codex", "gpt-5", "gpt-5.1-codex", "gpt-5-codex-mini"]
WORDS = ("the of to and a in is it that for on with as this be by file test function value error build "
         "module config update return check path line change code fix run output data using read write "
         "store thread lock cursor record session model token usage scan folder commit").split()
CJK = "用量记录文件会话模型令牌读取写入修复测试构建检查更新配置线程锁定提交扫描目录"
COMMANDS = ["rg -n \"{w}\" src", "sed -n '1,200p' src/{w}.cpp", "ls -la src/{w}", "git status --short",
            "cmake --build build -j 8", "ctest --test-dir build -R {w} --output-on-failure", "git diff --stat",
            "cat tests/{w}_test.py", "python3 -m pytest -q tests/test_{w}.py"]


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Session:
    def __init__(self, rnd, index, target_bytes):
        self.rnd = rnd
        self.index = index
        self.target = target_bytes
        self.id = str(uuid.UUID(int=rnd.getrandbits(128), version=4))
        self.day = 1 + index % 28
        self.hour, self.minute = index % 24, (index * 7) % 60
        self.project = rnd.choice(["quill", "lattice", "ferry", "orbit", "tally", "marble"]) + "-" + rnd.choice(WORDS)
        self.cwd = "/home/dev/projects/" + self.project
        self.lines = []
        self.size = 0
        self.total = dict(input_tokens=0, cached_input_tokens=0, output_tokens=0, reasoning_output_tokens=0,
                          total_tokens=0)
        self.context = rnd.randint(6000, 14000)
        self.calls = 0
        self.rate = [rnd.uniform(0, 30), rnd.uniform(5, 60)]

    def prose(self, n_words, cjk=False):
        r = self.rnd
        if cjk and r.random() < 0.5:
            return "".join(r.choice(CJK) for _ in range(max(n_words // 2, 2)))
        words = [r.choice(WORDS) for _ in range(max(n_words, 1))]
        return " ".join(words).capitalize() + "."

    def add(self, kind, payload):
        self.lines.append([kind, payload])

    def rate_limits(self):
        self.rate = [min(100.0, self.rate[0] + self.rnd.uniform(0, 0.8)), min(100.0, self.rate[1] + self.rnd.uniform(0, 0.2))]
        return {"primary": {"used_percent": round(self.rate[0], 1), "window_minutes": 300,
                            "resets_in_seconds": self.rnd.randint(600, 18000)},
                "secondary": {"used_percent": round(self.rate[1], 1), "window_minutes": 10080,
                              "resets_in_seconds": self.rnd.randint(20000, 600000)}}

    def call_usage(self):
        r = self.rnd
        output = r.choice([r.randint(20, 300), r.randint(100, 1500), r.randint(800, 4000)])
        reasoning = min(output, r.randint(0, output))
        inp = self.context
        cached = int(inp * r.uniform(0.55, 0.97)) // 128 * 128 if self.calls > 0 else 0
        last = dict(input_tokens=inp, cached_input_tokens=cached, output_tokens=output,
                    reasoning_output_tokens=reasoning, total_tokens=inp + output)
        for k in self.total:
            self.total[k] += last[k]
        self.context += output + r.randint(200, 6000)
        self.calls += 1
        return last

    def token_count(self, last):
        self.add("event_msg", {"type": "token_count",
                               "info": {"total_token_usage": dict(self.total), "last_token_usage": last,
                                        "model_context_window": 272000},
                               "rate_limits": self.rate_limits()})

    def text_size(self):
        stamp = "2025-10-01T00:00:00.000Z"
        return sum(len(dumps({"timestamp": stamp, "type": k, "payload": p}).encode()) + 1 for k, p in self.lines)

    def turn(self, model):
        r = self.rnd
        prompt = self.prose(r.randint(6, 60), cjk=True)
        self.add("response_item", {"type": "message", "role": "user",
                                   "content": [{"type": "input_text", "text": prompt}]})
        self.add("event_msg", {"type": "user_message", "message": prompt, "images": [], "kind": "plain"})
        self.add("turn_context", {"cwd": self.cwd, "approval_policy": "on-request",
                                  "sandbox_policy": {"type": "workspace-write", "network_access": False,
                                                     "exclude_tmpdir_env_var": False, "exclude_slash_tmp": False},
                                  "model": model, "effort": r.choice(["low", "medium", "high"]), "summary": "auto"})
        self.add("event_msg", {"type": "task_started", "model_context_window": 272000})
        self.add("event_msg", {"type": "token_count", "info": None, "rate_limits": self.rate_limits()})
        for _ in range(r.randint(1, 24)):
            # Not every call reasons aloud.
            if r.random() < 0.3:
                summary = "**" + self.prose(r.randint(2, 5))[:-1] + "**\n\n" + self.prose(r.randint(8, 40))
                enc = base64.b64encode(r.randbytes(r.choice([r.randint(100, 400), r.randint(100, 400), r.randint(400, 1600)]))).decode()
                self.add("response_item", {"type": "reasoning", "summary": [{"type": "summary_text", "text": summary}],
                                           "content": None, "encrypted_content": "gAAAAABp" + enc})
                self.add("event_msg", {"type": "agent_reasoning", "text": summary})
            call = "call_" + "".join(r.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                                     for _ in range(24))
            cmd = r.choice(COMMANDS).format(w=r.choice(WORDS))
            self.add("response_item", {"type": "function_call", "name": "shell",
                                       "arguments": dumps({"command": ["bash", "-lc", cmd], "workdir": self.cwd,
                                                           "timeout_ms": 120000}),
                                       "call_id": call})
            out_lines = [self.prose(r.randint(3, 14))
                         for _ in range(r.choice([r.randint(0, 2), r.randint(0, 2), r.randint(0, 5), r.randint(3, 30)]))]
            self.add("response_item", {"type": "function_call_output", "call_id": call,
                                       "output": dumps({"output": "\n".join(out_lines),
                                                        "metadata": {"exit_code": r.choice([0, 0, 0, 1]),
                                                                     "duration_seconds": round(r.uniform(0, 9), 1)}})})
            self.token_count(self.call_usage())
        answer = self.prose(r.randint(20, 160), cjk=True)
        self.add("event_msg", {"type": "agent_message", "message": answer})
        self.add("response_item", {"type": "message", "role": "assistant",
                                   "content": [{"type": "output_text", "text": answer}]})
        last = self.call_usage()
        self.token_count(last)
        if r.random() < 0.35:
            # The same report again, later: the running total unchanged.
            self.add("event_msg", {"type": "token_count",
                                   "info": {"total_token_usage": dict(self.total), "last_token_usage": last,
                                            "model_context_window": 272000},
                                   "rate_limits": self.rate_limits()})
        self.add("event_msg", {"type": "task_complete", "last_agent_message": answer})

    def build(self):
        r = self.rnd
        git = {"commit_hash": "%040x" % r.getrandbits(160), "branch": r.choice(["main", "work", "fix-" + r.choice(WORDS)]),
               "repository_url": "git@github.com:dev/%s.git" % self.project}
        self.add("session_meta", {"id": self.id, "timestamp": None, "cwd": self.cwd, "originator": "codex_cli_rs",
                                  "cli_version": "0.58.0", "instructions": None, "source": "cli",
                                  "model_provider": "openai", "git": git})
        self.add("response_item", {"type": "message", "role": "user", "content": [{"type": "input_text", "text":
            "<environment_context>\n  <cwd>%s</cwd>\n  <approval_policy>on-request</approval_policy>\n"
            "  <sandbox_mode>workspace-write</sandbox_mode>\n  <network_access>restricted</network_access>\n"
            "  <shell>bash</shell>\n</environment_context>" % self.cwd}]})
        model = r.choice(MODELS)
        while True:
            if r.random() < 0.15:
                model = r.choice(MODELS)
            self.turn(model)
            if self.text_size() >= self.target:
                break

    def write(self, folder):
        # Strictly rising times within the session's one minute.
        n = len(self.lines)
        step = 59000 // max(n, 1)
        base = "2025-10-%02dT%02d:%02d" % (self.day, self.hour, self.minute)
        out = []
        for i, (kind, payload) in enumerate(self.lines):
            ms = 100 + i * step + self.rnd.randint(0, max(step - 2, 0))
            ts = "%s:%02d.%03dZ" % (base, ms // 1000, ms % 1000)
            if kind == "session_meta":
                payload["timestamp"] = ts
            out.append(dumps({"timestamp": ts, "type": kind, "payload": payload}))
        sub = os.path.join(folder, "2025", "10", "%02d" % self.day)
        os.makedirs(sub, exist_ok=True)
        name = "rollout-2025-10-%02dT%02d-%02d-00-%s.jsonl" % (self.day, self.hour, self.minute, self.id)
        data = ("\n".join(out) + "\n").encode()
        with open(os.path.join(sub, name), "wb") as f:
            f.write(data)
        return len(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dst")
    ap.add_argument("count", nargs="?", type=int, default=60)
    ap.add_argument("--seed", type=int, default=52)
    ap.add_argument("--mean-kb", type=float, default=39.3)
    a = ap.parse_args()
    # Sizes spread as a history's are: many short sessions, a few long ones. A session
    # ends with the turn that reaches its size, so the sizes are aimed a little lower, by
    # a factor found by building the corpus in memory first.
    want = a.mean_kb * 1024 * a.count
    factor, best = 1.0, None
    for attempt in range(8):
        rnd = random.Random(a.seed)
        weights = [rnd.lognormvariate(0, 0.9) for _ in range(a.count)]
        scale = factor * want / sum(weights)
        sessions = []
        for i, w in enumerate(weights):
            s = Session(rnd, i, max(2000, int(w * scale)))
            s.build()
            sessions.append(s)
        made = sum(s.text_size() for s in sessions)
        if best is None or abs(made - want) < abs(best[0] - want):
            best = (made, sessions)
        if abs(made / want - 1) < 0.01:
            break
        factor *= want / made
    sessions = best[1]
    total = sum(s.write(a.dst) for s in sessions)
    records = sum(sum(1 for k, p in s.lines if k == "event_msg" and p.get("type") == "token_count" and p.get("info"))
                  for s in sessions)
    print("%d sessions, %.2f MB, %.1f KB on average, %d token reports with usage (%.1f a session)"
          % (a.count, total / 1048576, total / 1024 / a.count, records, records / a.count))

if __name__ == "__main__":
    main()
