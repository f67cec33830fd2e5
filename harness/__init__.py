"""What the end-to-end tests, the benchmarks and the scripts share: a private
audio server (pulse), the programs run as a host runs them (hear_util,
say_util), when speech was at the sink (sink_recording), what /proc tells of
a process (proc), and the wire's schemas (contract).

Each user puts the project's root folder on its path and imports from here:
`from harness import pulse`."""
