# fish completion for kestrum: options with their values, DIR, and the
# subcommands merge, compare and report.

# The test names for the item after the last comma of --tests.
function __kestrum_tests
    set -l head (string replace -r '^--tests=' '' -- (commandline -ct))
    set head (string replace -r '[^,]*$' '' -- $head)
    for t in seq1m-q8t1-read seq1m-q8t1-write seq1m-q1t1-read seq1m-q1t1-write \
            rnd4k-q32t1-read rnd4k-q32t1-write rnd4k-q1t1-read rnd4k-q1t1-write \
            seq1m-q8t1 seq1m-q1t1 rnd4k-q32t1 rnd4k-q1t1 read write all
        echo $head$t
    end
end

# The subcommands, their options and documents; the command's own options
# only before a subcommand.
set -l subcommands merge compare report
set -l main "not __fish_seen_subcommand_from $subcommands"
complete -c kestrum -n $main -f -a '(__fish_complete_directories)'
complete -c kestrum -n "__fish_use_subcommand" -f -a merge -d 'Merge result documents'
complete -c kestrum -n "__fish_use_subcommand" -f -a compare -d 'Compare two result documents'
complete -c kestrum -n "__fish_use_subcommand" -f -a report -d 'A document in any format'
complete -c kestrum -n "__fish_seen_subcommand_from $subcommands" -F
complete -c kestrum -n "__fish_seen_subcommand_from $subcommands" -s h -l help \
    -d 'Print the options'
complete -c kestrum -n "__fish_seen_subcommand_from $subcommands" -s V -l version \
    -d 'Print the versions'
complete -c kestrum -n "__fish_seen_subcommand_from report" -s o -l output -r -F \
    -d 'Write the report to FILE'
complete -c kestrum -n "__fish_seen_subcommand_from report" -l format -x \
    -a 'html text markdown csv json openmetrics' -d 'Report format'
complete -c kestrum -n "__fish_seen_subcommand_from report" -l no-color -d 'No colours'
complete -c kestrum -n "__fish_seen_subcommand_from merge" -l format -x \
    -a 'text json csv markdown' -d 'Report format'
complete -c kestrum -n "__fish_seen_subcommand_from merge" -l count-memory \
    -d 'Count memory hosts towards the median'
complete -c kestrum -n "__fish_seen_subcommand_from compare" -l format -x \
    -a 'text json csv markdown html' -d 'Report format'
complete -c kestrum -n "__fish_seen_subcommand_from compare" -l fail-slower -x \
    -d 'Exit 3 when slower by more than PCT percent'
complete -c kestrum -n "__fish_seen_subcommand_from compare" -l fail-p99-slower -x \
    -d 'Exit 3 when p99 is higher by more than PCT percent'
complete -c kestrum -n "__fish_seen_subcommand_from compare" -l strict \
    -d 'Refuse when the targets differ'

complete -c kestrum -n $main -s h -d 'Print the options'
complete -c kestrum -n $main -l help -d 'Print the options, limits, tests and examples'
complete -c kestrum -n $main -s V -l version -d 'Print the CLI and library versions'
complete -c kestrum -n $main -s s -l size -x -d 'Test file size: MiB, or 512M, 4GiB, 4GB, 1.5G (64M up to the room the file system has)'
complete -c kestrum -n $main -s t -l time -x -d 'Time per test: 10, 10s, 1500ms (1 to 60 s)'
complete -c kestrum -n $main -l tests -x -a '(__kestrum_tests)' -d 'Tests to run, comma-separated'
complete -c kestrum -n $main -l mask -x -d 'The tests as a bit mask (1 to 255)'
complete -c kestrum -n $main -l profile -x -a 'default peak real-world flash mix sustained' -d 'The tests to choose from'
complete -c kestrum -n $main -l test -x -d 'A test of your own, repeatable: rnd4k-q1t1-mix70'
complete -c kestrum -n $main -l pause -x -d 'Wait between tests (0 to 600 s)'
complete -c kestrum -n $main -l data -x -a 'unique seed zeros' -d 'Test data'
complete -c kestrum -n $main -l engine -x -a 'io_uring threads' -d 'How transfers are kept in flight'
complete -c kestrum -n $main -l start-at -x -d 'Start the first test at TIME: RFC 3339 or +90s'
complete -c kestrum -n $main -l slot -x -d 'With --start-at, the time each test has'
complete -c kestrum -n $main -s n -l runs -x -d 'Runs back to back (1 to 100)'
complete -c kestrum -n $main -l format -x -a 'text json csv markdown report openmetrics html' -d 'Report format'
complete -c kestrum -n $main -l label -x -d 'The host name in the result document'
complete -c kestrum -n $main -s o -l output -r -F -d 'Write the report to FILE'
complete -c kestrum -n $main -l export-json -r -F -d 'Also write the result document to FILE'
complete -c kestrum -n $main -l export-html -r -F -d 'Also write the page to FILE'
complete -c kestrum -n $main -l export-markdown -r -F -d 'Also write the markdown report to FILE'
complete -c kestrum -n $main -l print-fio -d 'Print the closest fio jobs, run nothing'
complete -c kestrum -n 'string match -q -- "--print-fio=*" (commandline -ct)' -f \
    -a '--print-fio=jobfile' -d 'One job file'
complete -c kestrum -n $main -l latency -d 'Also a table of latency percentiles per test'
complete -c kestrum -n $main -s q -l quiet -d 'No banner and no progress on stderr'
complete -c kestrum -n $main -l no-color -d 'No colours'
complete -c kestrum -n $main -l dry-run -d 'Check the settings and DIR, print them, run nothing'
complete -c kestrum -n $main -s y -l yes -d 'Let a sustained write take over 90% of the free space unasked'
