# Plot of boatd's tick periods and command latencies, each beside its anchor.
#   gnuplot -e "dir='OUT'" bench/plot.gp   reads OUT/data/*.dat, writes OUT/bench.png
# Each curve is a tail: the fraction of the sample above a value, so the
# median sits at 0.5, p99 at 0.01, and the last point is the maximum.
if (!exists("dir")) dir = "out/bench"
data(name) = dir . "/data/" . name . ".dat"
has(name) = system("test -s '" . data(name) . "' && echo 1 || echo 0") eq "1"

set terminal pngcairo size 1400,560 font "DejaVu Sans,11" noenhanced
set output dir . "/bench.png"
set multiplot layout 1,2
set logscale xy
set format y "%g"
set grid xtics ytics mxtics
set ylabel "fraction of the sample above"
set key top right

# The tick's time past its 1 ms sleep, so timer slack and wake-up latency show.
set title "Tick period past 1 ms: boatd's PWM workers against bare 1 ms sleep loops"
set xlabel "tick period − 1000 µs (µs)"
plot \
  (has("tick_boatd") ? data("tick_boatd") : 1/0) using ($1-1000):2 with steps lw 2 lc rgb "#1f77b4" title "boatd", \
  (has("tick_loop_slack_1ns") ? data("tick_loop_slack_1ns") : 1/0) using ($1-1000):2 with steps lw 1.5 lc rgb "#2ca02c" title "bare loop, timer slack 1 ns", \
  (has("tick_loop_default_slack") ? data("tick_loop_default_slack") : 1/0) using ($1-1000):2 with steps lw 1.5 lc rgb "#7f7f7f" title "bare loop, default slack", \
  (has("tick_boatd_fifo") ? data("tick_boatd_fifo") : 1/0) using ($1-1000):2 with steps lw 2 dt 2 lc rgb "#d62728" title "boatd, SCHED_FIFO", \
  (has("tick_loop_fifo") ? data("tick_loop_fifo") : 1/0) using ($1-1000):2 with steps lw 1.5 dt 2 lc rgb "#ff7f0e" title "bare loop, SCHED_FIFO"

set title "Command latency: publish to first PWM write, against the broker's own"
set xlabel "latency (µs)"
plot \
  (has("latency_boatd") ? data("latency_boatd") : 1/0) using 1:2 with steps lw 2 lc rgb "#1f77b4" title "boatd: publish → PWM write", \
  (has("latency_broker") ? data("latency_broker") : 1/0) using 1:2 with steps lw 1.5 lc rgb "#2ca02c" title "broker: publish → plain subscriber"
unset multiplot
