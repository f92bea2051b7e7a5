// SPDX-License-Identifier: GPL-2.0
/*
 * A PWM chip of the tests' own, for boards that have none: it keeps each
 * channel's state, logs every state the PWM core hands it, and has two
 * debugfs knobs to make the kernel refuse or stall a write below the PWM
 * class's real sysfs interface.
 *
 * Each apply logs one line, the trace the tests read:
 *   boatd_test_pwm: channel C period P duty D enabled E RESULT at NS
 * NS is CLOCK_MONOTONIC in ns (the clock of journald's monotonic stamps and of
 * a process's clock_gettime), read as the line is logged.
 * RESULT: "applied", "refused" (-EIO), "killed" (a fatal signal, -EINTR) or
 * "removed" (-ENODEV); an apply that stalls first logs a line ending in
 * "stalled", then its line with the result once it goes on.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/debugfs.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/pwm.h>
#include <linux/slab.h>
#include <linux/wait.h>

#define DRIVER_NAME "boatd_test_pwm"
#define MAX_CHANNELS 64

static unsigned int channels = 2;
module_param(channels, uint, 0444);
MODULE_PARM_DESC(channels, "number of PWM channels (1 to 64, default 2)");

/* The knobs, one set for the one device. */
static bool refuse;
static bool stall;
static DECLARE_WAIT_QUEUE_HEAD(stall_queue);
static struct dentry *knobs_dir;
static struct platform_device *test_device;

struct test_pwm {
	struct pwm_chip chip;
	struct mutex lock; /* guards states */
	struct pwm_state *states;
	bool removed; /* set before the chip goes, ends any stall */
};

static struct test_pwm *to_test_pwm(struct pwm_chip *chip)
{
	return container_of(chip, struct test_pwm, chip);
}

static void log_apply(struct pwm_device *pwm, const struct pwm_state *state,
		      const char *result)
{
	pr_info("channel %u period %llu duty %llu enabled %d %s at %llu\n",
		pwm->hwpwm, state->period, state->duty_cycle, state->enabled,
		result, ktime_get_ns());
}

/*
 * Blocks while the stall knob is set, as a write stuck in hardware: other
 * signals leave it hanging, but a fatal one ends it, so a stalled process
 * can still exit; so does the chip's removal.
 */
static int wait_unstalled(struct test_pwm *tp, struct pwm_device *pwm,
			  const struct pwm_state *state)
{
	if (!READ_ONCE(stall))
		return 0;
	log_apply(pwm, state, "stalled");
	if (wait_event_killable(stall_queue,
				     !READ_ONCE(stall) || READ_ONCE(tp->removed)))
		return -EINTR;
	return READ_ONCE(tp->removed) ? -ENODEV : 0;
}

static int test_pwm_apply(struct pwm_chip *chip, struct pwm_device *pwm,
			  const struct pwm_state *state)
{
	struct test_pwm *tp = to_test_pwm(chip);
	int error = wait_unstalled(tp, pwm, state);

	if (error == -EINTR) {
		log_apply(pwm, state, "killed");
		return error;
	}
	if (error == -ENODEV) {
		log_apply(pwm, state, "removed");
		return error;
	}
	if (READ_ONCE(refuse)) {
		log_apply(pwm, state, "refused");
		return -EIO;
	}
	mutex_lock(&tp->lock);
	tp->states[pwm->hwpwm] = *state;
	mutex_unlock(&tp->lock);
	log_apply(pwm, state, "applied");
	return 0;
}

/* Read on export: a channel exported again finds what it was left with. */
static int test_pwm_get_state(struct pwm_chip *chip, struct pwm_device *pwm,
			      struct pwm_state *state)
{
	struct test_pwm *tp = to_test_pwm(chip);

	mutex_lock(&tp->lock);
	*state = tp->states[pwm->hwpwm];
	mutex_unlock(&tp->lock);
	return 0;
}

static const struct pwm_ops test_pwm_ops = {
	.apply = test_pwm_apply,
	.get_state = test_pwm_get_state,
	.owner = THIS_MODULE, /* an exported channel keeps the module loaded */
};

static int test_pwm_probe(struct platform_device *pdev)
{
	struct test_pwm *tp;

	tp = devm_kzalloc(&pdev->dev, sizeof(*tp), GFP_KERNEL);
	if (!tp)
		return -ENOMEM;
	tp->states = devm_kcalloc(&pdev->dev, channels, sizeof(*tp->states),
				  GFP_KERNEL);
	if (!tp->states)
		return -ENOMEM;
	mutex_init(&tp->lock);
	tp->chip.dev = &pdev->dev;
	tp->chip.ops = &test_pwm_ops;
	tp->chip.npwm = channels;
	platform_set_drvdata(pdev, tp);
	return pwmchip_add(&tp->chip);
}

static int test_pwm_remove(struct platform_device *pdev)
{
	struct test_pwm *tp = platform_get_drvdata(pdev);

	/* Unexporting waits for writes in progress: release stalled ones first. */
	WRITE_ONCE(tp->removed, true);
	wake_up_all(&stall_queue);
	pwmchip_remove(&tp->chip);
	return 0;
}

static struct platform_driver test_pwm_driver = {
	.probe = test_pwm_probe,
	.remove = test_pwm_remove,
	.driver = { .name = DRIVER_NAME },
};

static int knob_get(void *data, u64 *value)
{
	*value = READ_ONCE(*(bool *)data);
	return 0;
}

static int knob_set(void *data, u64 value)
{
	WRITE_ONCE(*(bool *)data, value != 0);
	wake_up_all(&stall_queue); /* clearing stall lets stalled applies go on */
	return 0;
}

DEFINE_DEBUGFS_ATTRIBUTE(knob_fops, knob_get, knob_set, "%llu\n");

static int __init test_pwm_init(void)
{
	int error;

	if (channels < 1 || channels > MAX_CHANNELS)
		return -EINVAL;
	knobs_dir = debugfs_create_dir(DRIVER_NAME, NULL);
	debugfs_create_file_unsafe("refuse", 0644, knobs_dir, &refuse,
				   &knob_fops);
	debugfs_create_file_unsafe("stall", 0644, knobs_dir, &stall,
				   &knob_fops);
	error = platform_driver_register(&test_pwm_driver);
	if (error)
		goto out_knobs;
	/* Its own device: the board's device tree needs no change. */
	test_device = platform_device_register_simple(DRIVER_NAME, -1, NULL, 0);
	if (IS_ERR(test_device)) {
		error = PTR_ERR(test_device);
		goto out_driver;
	}
	return 0;

out_driver:
	platform_driver_unregister(&test_pwm_driver);
out_knobs:
	debugfs_remove_recursive(knobs_dir);
	return error;
}

static void __exit test_pwm_exit(void)
{
	platform_device_unregister(test_device);
	platform_driver_unregister(&test_pwm_driver);
	debugfs_remove_recursive(knobs_dir);
}

module_init(test_pwm_init);
module_exit(test_pwm_exit);
MODULE_DESCRIPTION("A PWM chip that keeps its state and logs each write, for tests");
MODULE_LICENSE("GPL");
