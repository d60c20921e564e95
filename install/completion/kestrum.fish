# fish completion for kestrum: options with their values and DIR.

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

complete -c kestrum -f -a '(__fish_complete_directories)'
complete -c kestrum -s h -l help -d 'Print the options, limits and test names'
complete -c kestrum -l version -d 'Print the CLI and library versions'
complete -c kestrum -s s -l size -x -d 'Test file size: MiB, or 512M, 4G (64M to 32G)'
complete -c kestrum -s t -l time -x -d 'Time per test: 10, 10s, 1500ms (1 to 60 s)'
complete -c kestrum -l tests -x -a '(__kestrum_tests)' -d 'Tests to run, comma-separated'
complete -c kestrum -l mask -x -d 'The tests as a bit mask (1 to 255)'
complete -c kestrum -s n -l runs -x -d 'Runs back to back (1 to 100)'
complete -c kestrum -l format -x -a 'text json csv markdown report openmetrics' -d 'Report format'
complete -c kestrum -l label -x -d 'The host name in the result document'
complete -c kestrum -s o -l output -r -F -d 'Write the report to FILE'
complete -c kestrum -l latency -d 'Also a table of latency percentiles per test'
complete -c kestrum -s q -l quiet -d 'No banner and no progress on stderr'
complete -c kestrum -l no-color -d 'No colours'
