-- pgbench script: the statement of GET /v1/fazenda (TGeralService::GetFazendas), word for word.
select numcompeso,nomfazenda,qualpesoliquido,codremarm,codremlav from compeso_fazendas
