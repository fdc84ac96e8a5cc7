from . import embed, graph, vec, hd, store, engine

__all__ = ['embed', 'graph', 'vec', 'hd', 'store', 'engine']
