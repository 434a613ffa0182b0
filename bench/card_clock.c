/* SPDX-License-Identifier: MIT */
/* card_clock: runs inside the VM.  Keeps a card's playback running with
 * nothing to play, so that a loopback card loaded with timer_source= on it
 * moves one period on each of this card's period interrupts, as a sound
 * card's DMA does, instead of one jiffy (4 ms on Debian's kernels) per step.
 *
 *   card_clock PCM PERIOD
 *
 * PCM is the card's playback (hw:1,0), PERIOD its period in frames, which
 * must be the period the loopback's two sides get.  It prints "ready" once
 * running and then sleeps until killed: the card plays its buffer round and
 * round, never stopping for want of data. */
#include <alsa/asoundlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define RATE 48000
#define CHANNELS 2
#define PERIODS 16

static void fail(const char *what, int err)
{
	fprintf(stderr, "card_clock: %s: %s\n", what, snd_strerror(err));
	exit(1);
}

int main(int argc, char **argv)
{
	snd_pcm_t *pcm;
	snd_pcm_hw_params_t *hw;
	snd_pcm_sw_params_t *sw;
	snd_pcm_uframes_t period, boundary;
	static short silence[4096 * CHANNELS];
	int err;

	if (argc != 3 || (period = strtoul(argv[2], NULL, 10)) == 0 || period > 4096) {
		fputs("usage: card_clock PCM PERIOD\n", stderr);
		return 2;
	}
	snd_pcm_hw_params_alloca(&hw);
	snd_pcm_sw_params_alloca(&sw);
	if ((err = snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_PLAYBACK, 0)) < 0)
		fail(argv[1], err);
	if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
	    (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
	    (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
	    (err = snd_pcm_hw_params_set_channels(pcm, hw, CHANNELS)) < 0 ||
	    (err = snd_pcm_hw_params_set_rate(pcm, hw, RATE, 0)) < 0 ||
	    (err = snd_pcm_hw_params_set_period_size(pcm, hw, period, 0)) < 0 ||
	    (err = snd_pcm_hw_params_set_periods(pcm, hw, PERIODS, 0)) < 0 ||
	    (err = snd_pcm_hw_params(pcm, hw)) < 0)
		fail("hw_params", err);
	/* Starts with the first write and never stops: an empty buffer plays on
	 * as the card's position wraps. */
	if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
	    (err = snd_pcm_sw_params_get_boundary(sw, &boundary)) < 0 ||
	    (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, 1)) < 0 ||
	    (err = snd_pcm_sw_params_set_stop_threshold(pcm, sw, boundary)) < 0 ||
	    (err = snd_pcm_sw_params(pcm, sw)) < 0)
		fail("sw_params", err);
	if ((err = snd_pcm_writei(pcm, silence, period)) < 0)
		fail("write", err);
	printf("ready\n");
	fflush(stdout);
	for (;;)
		pause();
}
