"""The benchmark families of sim/bench.py, one module each."""
