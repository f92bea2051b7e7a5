# The fleet's reconnection times after a cluster node's death (fleet_cluster):
# for each boat that was on the node, the time from the SIGKILL to its
# "online" through another node, as a tail (the fraction of those boats not
# yet back at each time).
#   gnuplot -e "dir='OUT'" bench/fleet.gp   reads OUT/data/reconnect_cluster.dat, writes OUT/fleet_reconnect.svg
if (!exists("dir")) dir = "out/bench"
set terminal svg size 900,480 font "DejaVu Sans,12" noenhanced
set output dir . "/fleet_reconnect.svg"
set title "Boats of a killed nats-server node: kill → online through another node"
set xlabel "seconds after the node's SIGKILL"
set ylabel "fraction of its boats not yet back"
set grid
set yrange [0:1.05]
set xrange [0:*]
set key off
plot dir . "/data/reconnect_cluster.dat" using 1:2 with steps lw 2 lc rgb "#1f77b4"
