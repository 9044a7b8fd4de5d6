// SPDX-License-Identifier: GPL-2.0
/*
 * env_client - a test client of the env module's exported calls.
 *
 * Commands are written to /sys/module/env_client/parameters/cmd; reading
 * the same file returns the outcome of the last one:
 *
 *   readenv LEN          ReadEnv into a LEN-byte buffer
 *   readvar NAME SIZE    ReadEnvVar into a SIZE-byte buffer
 *   writevar TEXT        WriteEnvVar(TEXT)
 *   race N               start a thread making N ReadEnvVar calls
 *   racewait             wait for it; counts of results 0 and -1
 *   contend MS           start three threads, one calling ReadEnv, one
 *                        ReadEnvVar("base"), one WriteEnvVar("k=N") with
 *                        N = 1, 2, ..., each until MS milliseconds have
 *                        passed; each successful call's span (monotonic
 *                        clock, ns) is kept
 *   contendwait          wait for them; per call: ok, busy (-1), other
 *                        results, bad answers; the last k saved
 *   spans I              the kept spans from the I-th on, "start end call"
 *                        a line, as many as fit
 *
 * Arguments are separated by single blanks; the escapes of the guest tools
 * (qemu/tools/unescape.h: \n \t \s \0 \\ \xHH) are decoded, a \0 ending the
 * argument.  Every buffer handed to the calls is followed by a
 * guard area, checked afterwards: "guard=ok" or the first offset written.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/kthread.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/atomic.h>

#include "unescape.h"

int ReadEnv(char *buf, int len);
int ReadEnvVar(const char *name, char *value, unsigned int size);
int WriteEnvVar(const char *text);

#define GUARD 64
#define FILL 0xa5
#define RESULT_MAX 3800

static char result[RESULT_MAX];
static size_t result_len;

static void out(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	result_len += vscnprintf(result + result_len, RESULT_MAX - result_len,
				 fmt, ap);
	va_end(ap);
}

static void out_escaped(const unsigned char *p, size_t n)
{
	size_t i;

	for (i = 0; i < n; i++) {
		if (p[i] == '\n')
			out("\\n");
		else if (p[i] == '\\')
			out("\\\\");
		else if (p[i] >= 0x20 && p[i] < 0x7f)
			out("%c", p[i]);
		else
			out("\\x%02x", p[i]);
	}
}

/* First byte in [from, to) that is no longer FILL, as text. */
static void out_guard(const unsigned char *buf, size_t from, size_t to)
{
	size_t i;

	for (i = from; i < to; i++) {
		if (buf[i] != FILL) {
			out(" guard=written@%zu", i);
			return;
		}
	}
	out(" guard=ok");
}

static void do_readenv(int len)
{
	size_t room = len > 0 ? len : 0;
	unsigned char *buf = kmalloc(room + GUARD, GFP_KERNEL);
	int ret;

	if (!buf) {
		out("nomem");
		return;
	}
	memset(buf, FILL, room + GUARD);
	ret = ReadEnv(buf, len);
	out("ret=%d data=", ret);
	if (ret > 0)
		out_escaped(buf, min_t(size_t, ret, room));
	out_guard(buf, ret > 0 ? ret : 0, room + GUARD);
	kfree(buf);
}

static void do_readvar(const char *name, unsigned int size)
{
	unsigned char *buf = kmalloc(size + GUARD, GFP_KERNEL);
	size_t n;
	int ret;

	if (!buf) {
		out("nomem");
		return;
	}
	memset(buf, FILL, size + GUARD);
	ret = ReadEnvVar(name, buf, size);
	n = strnlen(buf, size);
	out("ret=%d value=", ret);
	if (n < size) {
		out_escaped(buf, n);
		out_guard(buf, n + 1, size + GUARD);
	} else {
		out("<unterminated>");
		out_guard(buf, size, size + GUARD);
	}
	kfree(buf);
}

static void do_writevar(const char *text)
{
	char *copy = kstrdup(text, GFP_KERNEL);
	int ret;

	if (!copy) {
		out("nomem");
		return;
	}
	ret = WriteEnvVar(copy);
	out("ret=%d text=%s", ret, strcmp(copy, text) ? "changed" : "same");
	kfree(copy);
}

static struct task_struct *race_task;
static DECLARE_COMPLETION(race_done);
static int race_count, race_ok, race_busy, race_other;

static int race_fn(void *unused)
{
	char value[64];
	int i, r;

	for (i = 0; i < race_count; i++) {
		r = ReadEnvVar("a", value, sizeof(value));
		if (r == 0)
			race_ok++;
		else if (r == -1)
			race_busy++;
		else
			race_other++;
		cond_resched();
	}
	complete(&race_done);
	return 0;
}

/*
 * Contention: three threads calling the exported calls for a bounded time
 * while user space opens the minors.  A ReadEnv answer must start with the
 * line base=ok (the environment's first variable, never rewritten) and hold
 * only name=value lines; a ReadEnvVar answer for base must be "ok".
 */
#define CONTEND_CALLS 3
#define SPANS_MAX 2048
#define CONTEND_BUF 4096

struct span {
	u64 start, end;
	int call;
};

static const char *const contend_names[CONTEND_CALLS] = {
	"ReadEnv", "ReadEnvVar", "WriteEnvVar"
};
static struct span *spans;
static atomic_t nspans;
static unsigned long contend_until;
static struct task_struct *contend_task[CONTEND_CALLS];
static struct completion contend_done[CONTEND_CALLS];
static int contend_ok[CONTEND_CALLS], contend_busy[CONTEND_CALLS];
static int contend_other[CONTEND_CALLS], contend_bad[CONTEND_CALLS];
static int contend_k;

static bool listing_sane(const char *p, int n)
{
	int i, line = 0, eq = 0;

	if (n < 8 || memcmp(p, "base=ok\n", 8))
		return false;
	for (i = 0; i < n; i++) {
		if (p[i] == '=' && i > line)
			eq = 1;
		if (p[i] == '\n') {
			if (!eq)
				return false;
			line = i + 1;
			eq = 0;
		}
	}
	return line == n;
}

static void span_add(u64 start, u64 end, int call)
{
	int i = atomic_inc_return(&nspans) - 1;

	if (i < SPANS_MAX) {
		spans[i].start = start;
		spans[i].end = end;
		spans[i].call = call;
	}
}

static int contend_fn(void *arg)
{
	long which = (long)arg;
	char *buf = kmalloc(CONTEND_BUF, GFP_KERNEL);
	char text[24];
	int n = 0, r;
	u64 t0;

	while (buf && time_before(jiffies, contend_until)) {
		bool good = true;

		t0 = ktime_get_ns();
		switch (which) {
		case 0:
			r = ReadEnv(buf, CONTEND_BUF);
			good = r >= 0 && listing_sane(buf, r);
			break;
		case 1:
			r = ReadEnvVar("base", buf, 16);
			good = r == 0 && !strcmp(buf, "ok");
			break;
		default:
			snprintf(text, sizeof(text), "k=%d", n + 1);
			r = WriteEnvVar(text);
			if (r == 0)
				contend_k = ++n;
			break;
		}
		if (r == -1) {
			contend_busy[which]++;
		} else if (r < 0) {
			contend_other[which]++;
		} else {
			contend_ok[which]++;
			if (!good)
				contend_bad[which]++;
			span_add(t0, ktime_get_ns(), which);
		}
		usleep_range(100, 2000);
	}
	kfree(buf);
	complete(&contend_done[which]);
	return 0;
}

static void contend_start(int ms)
{
	long i;

	if (!spans)
		spans = kcalloc(SPANS_MAX, sizeof(*spans), GFP_KERNEL);
	if (!spans) {
		out("nomem");
		return;
	}
	atomic_set(&nspans, 0);
	contend_k = 0;
	contend_until = jiffies + msecs_to_jiffies(ms);
	for (i = 0; i < CONTEND_CALLS; i++) {
		contend_ok[i] = contend_busy[i] = contend_other[i] = contend_bad[i] = 0;
		init_completion(&contend_done[i]);
		contend_task[i] = kthread_run(contend_fn, (void *)i, "env_contend%ld", i);
		if (IS_ERR(contend_task[i])) {
			contend_task[i] = NULL;
			complete(&contend_done[i]);
		}
	}
	out("contend started");
}

static void contend_wait(void)
{
	int i;

	for (i = 0; i < CONTEND_CALLS; i++) {
		if (!contend_task[i]) {
			out("%s not started; ", contend_names[i]);
			continue;
		}
		wait_for_completion(&contend_done[i]);
		contend_task[i] = NULL;
		out("%s ok=%d busy=%d other=%d bad=%d; ", contend_names[i], contend_ok[i],
		    contend_busy[i], contend_other[i], contend_bad[i]);
	}
	out("k=%d spans=%d", contend_k, atomic_read(&nspans));
}

static void contend_spans(int from)
{
	int i, n = min(atomic_read(&nspans), SPANS_MAX);

	for (i = max(from, 0); i < n && result_len < RESULT_MAX - 64; i++)
		out("%llu %llu %d\n", spans[i].start, spans[i].end, spans[i].call);
}

static int cmd_set(const char *val, const struct kernel_param *kp)
{
	char *line = kstrdup(val, GFP_KERNEL);
	char *rest, *word, *arg1, *arg2;
	int v;
	unsigned int u;

	if (!line)
		return -ENOMEM;
	rest = strim(line);
	word = strsep(&rest, " ");
	result_len = 0;
	result[0] = 0;

	if (!strcmp(word, "writevar")) {
		/* The text is the whole rest of the line. */
		if (rest) {
			unescape(rest);
			do_writevar(rest);
		} else {
			do_writevar("");
		}
		goto done;
	}
	arg1 = rest ? strsep(&rest, " ") : NULL;
	arg2 = rest ? strsep(&rest, " ") : NULL;
	if (arg1)
		unescape(arg1);
	if (arg2)
		unescape(arg2);

	if (!strcmp(word, "readenv") && arg1 && !kstrtoint(arg1, 0, &v)) {
		do_readenv(v);
	} else if (!strcmp(word, "readvar") && arg2 &&
		   !kstrtouint(arg2, 0, &u)) {
		do_readvar(arg1, u);
	} else if (!strcmp(word, "race") && arg1 && !kstrtoint(arg1, 0, &v) &&
		   !race_task) {
		race_count = v;
		race_ok = race_busy = race_other = 0;
		reinit_completion(&race_done);
		race_task = kthread_run(race_fn, NULL, "env_client_race");
		if (IS_ERR(race_task)) {
			race_task = NULL;
			out("race not started");
		} else {
			out("race started");
		}
	} else if (!strcmp(word, "contend") && arg1 && !kstrtoint(arg1, 0, &v) &&
		   !contend_task[0] && !contend_task[1] && !contend_task[2]) {
		contend_start(v);
	} else if (!strcmp(word, "contendwait")) {
		contend_wait();
	} else if (!strcmp(word, "spans") && arg1 && !kstrtoint(arg1, 0, &v)) {
		contend_spans(v);
	} else if (!strcmp(word, "racewait") && race_task) {
		wait_for_completion(&race_done);
		race_task = NULL;
		out("ok=%d busy=%d other=%d", race_ok, race_busy, race_other);
	} else {
		out("bad command");
	}
done:
	kfree(line);
	return 0;
}

static int cmd_get(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%s\n", result);
}

static const struct kernel_param_ops cmd_ops = {
	.set = cmd_set,
	.get = cmd_get,
};
module_param_cb(cmd, &cmd_ops, NULL, 0600);

static int __init env_client_init(void)
{
	return 0;
}

static void __exit env_client_exit(void)
{
	int i;

	if (race_task)
		wait_for_completion(&race_done);
	for (i = 0; i < CONTEND_CALLS; i++)
		if (contend_task[i])
			wait_for_completion(&contend_done[i]);
	kfree(spans);
}

module_init(env_client_init);
module_exit(env_client_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test client of the env module's exported calls");
